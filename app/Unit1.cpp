// The window: its controls, their bindings, the activation and the exit.

#include "app/Unit1.h"

#include "app/RecentFolder.h"
#include "platform/media/format/MediaBackend.h"
#include "platform/widgets/UserPresence.h"
#include "playlist/Random.h"

// The constructor does not set this; it stays null until the window's creator assigns it.
TForm1* Form1 = nullptr;

TForm1::TForm1(QWidget* parent) : TForm(parent)
{
    setupUi(this);

    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->setFilter(openDialog1Filter());
    OpenDialog1->setInitialDir(dialogStartFolder());
    Timer1 = new TTimer(this);

    OnActivate = [this](TObject* s) { FormActivate(s); };
    Button1->OnClick = [this](TObject* s) { Button1Click(s); };
    Button2->OnClick = [this](TObject* s) { Button2Click(s); };
    CheckBox1->OnClick = [this](TObject* s) { CheckBox1Click(s); };
    CheckBox2->OnClick = [this](TObject* s) { CheckBox2Click(s); };
    Button3->OnClick = [this](TObject* s) { Button3Click(s); };
    Button4->OnClick = [this](TObject* s) { Button4Click(s); };
    Button5->OnClick = [this](TObject* s) { Button5Click(s); };
    Button6->OnClick = [this](TObject* s) { Button6Click(s); };
    Timer1->OnTimer = [this](TObject* s) { Timer1Timer(s); };
    MediaPlayer1->OnNotify = [this](TObject* s) { NotifyProc(s); };
    m_mediaLoadWait.setSingleShot(true);
    m_mediaLoadWait.setInterval(kMediaLoadPollMs);
    connect(&m_mediaLoadWait, &QTimer::timeout, this, [this] { prepareFirstPlay(); });
    // The sound answers faster, at a cost, while the user may click.
    m_presence = new UserPresence(this, [this](bool present) {
        MediaPlayer1->setInteractive(present);
        prepareFirstPlay();
    });
}

// The user is at the window with something to play: the sound output gets
// ready for a first Play, so that it is heard as soon as any later one. Not
// before the media module has loaded beside the event loop (main.cpp): the
// output is made from it, and the window would wait.
void TForm1::prepareFirstPlay()
{
    // (Called once from UserPresence's constructor, before m_presence is set,
    // with the playlist still empty.)
    if (!m_presence || !m_presence->present() || ListBox1->count() == 0)
        return;
    if (!mediaBackendLoaded()) {
        m_mediaLoadWait.start();
        return;
    }
    MediaPlayer1->prepareOutput();
}

void TForm1::FormActivate(TObject* /*Sender*/)
{
    MediaPlayer1->setNotify(true);
    Randomize();
}

void TForm1::Button2Click(TObject* /*Sender*/)
{
    // MprisRoot::Quit() also ends here, through a click on Button2.
    Application->Terminate();
}
