#include "tests/support/FormHarness.h"
#include "tests/support/QtTestApp.h"

#include <QMessageBox>
#include <QTimer>
#include <utility>

namespace testing_support {

namespace {

// Answers Execute() with one path, as a user choosing it would, without
// showing anything.
class AnsweringDialog : public TOpenDialog {
public:
    explicit AnsweringDialog(const QString& answer) : m_answer(answer) {}
    bool Execute() override
    {
        setFileName(m_answer);
        return true;
    }

private:
    QString m_answer;
};

}

FormHarness::FormHarness()
{
    app();
    PlayerState = TPlayerState{};
    setExceptionDisplay([this](const std::exception& e) { errors.emplace_back(e.what()); });
    form = std::make_unique<TForm1>();
    form->MediaPlayer1->setOutputFactory(nullOutputFactory(output));
    form->show();
    form->FormActivate(form.get());
}

FormHarness::~FormHarness()
{
    form.reset();
    setExceptionDisplay(nullptr);
    PlayerState = TPlayerState{};
}

bool FormHarness::add(const std::string& path)
{
    // A full playlist answers with a modal message box: close it and record
    // its text, so that a refused add never blocks the test.
    QTimer closer;
    closer.setSingleShot(true);
    QObject::connect(&closer, &QTimer::timeout, [this] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            messages.push_back(box->text().toStdString());
            box->accept();
        }
    });
    closer.start(0);
    const int before = PlayerState.TrackCount;
    AnsweringDialog dialog(QString::fromStdString(path));
    TOpenDialog* const stored = std::exchange(form->OpenDialog1, &dialog);
    form->Button1Click(form->Button1);
    form->OpenDialog1 = stored;
    return PlayerState.TrackCount == before + 1;
}

void FormHarness::addTones(int n, int64_t frames)
{
    for (int i = 0; i < n; ++i) {
        const std::string name = "tone" + std::to_string(i) + ".wav";
        add(fixtures::writeWav(dir.path(name), {.sampleRate = 44100, .channels = 2, .frames = frames,
                                                .frequency = 220.0 * (i + 1)}));
    }
}

int FormHarness::openEntry() const
{
    if (form->MediaPlayer1->Mode() == TMediaPlayer::mpNotReady)
        return -1;
    for (int i = 0; i < PlayerState.TrackCount; ++i)
        if (PlayerState.TrackPaths[i] == form->MediaPlayer1->FileName())
            return i;
    return -1;
}

}
