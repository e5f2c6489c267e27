#include "app/RemoteControl.h"

#include "app/Unit1.h"

#include <QPointer>
#include <QTimer>

namespace remote {

namespace {

// QAbstractButton::click() is the user's click: it does nothing on a disabled
// control, toggles a check box, and raises the click event through the one
// place that shows errors. What to click is decided when the posted call runs.
template<class Choose>
void clickLater(TForm1& form, Choose choose)
{
    QTimer::singleShot(0, &form, [form = QPointer<TForm1>(&form), choose] {
        if (form)
            if (QAbstractButton* control = choose(*form))
                control->click();
    });
}

bool playingOrPaused(const TForm1& form)
{
    const TMediaPlayer::TMPModes mode = form.MediaPlayer1->Mode();
    return mode == TMediaPlayer::mpPlaying || mode == TMediaPlayer::mpPaused;
}

} // namespace

void play(TForm1& form)
{
    clickLater(form, [](TForm1& f) { return f.Button3; });
}

void pause(TForm1& form)
{
    clickLater(form, [](TForm1& f) { return f.Button4; });
}

void playPause(TForm1& form)
{
    clickLater(form, [](TForm1& f) { return playingOrPaused(f) ? f.Button4 : f.Button3; });
}

void stop(TForm1& form)
{
    clickLater(form, [](TForm1& f) { return f.Button5; });
}

void next(TForm1& form)
{
    clickLater(form, [](TForm1& f) { return f.Button6; });
}

void setShuffle(TForm1& form, bool on)
{
    clickLater(form, [on](TForm1& f) -> QAbstractButton* { return f.CheckBox1->isChecked() != on ? f.CheckBox1 : nullptr; });
}

void setRepeat(TForm1& form, bool on)
{
    clickLater(form, [on](TForm1& f) -> QAbstractButton* { return f.CheckBox2->isChecked() != on ? f.CheckBox2 : nullptr; });
}

} // namespace remote
