/*
 * Runs the real form on a null output for one test, resetting the shared PlayerState before and
 * after so that no entries carry over.
 */
#include "tests/support/FormHarness.h"
#include "tests/support/AnsweringDialog.h"
#include "tests/support/QtTestApp.h"

namespace testing_support {

FormHarness::FormHarness()
{
    app();
    PlayerState = TPlayerState{};
    setExceptionDisplay([this](const std::exception& e) { errors.emplace_back(e.what()); });
    form = std::make_unique<TForm1>();
    form->MediaPlayer1->setOutputFactory(nullOutputFactory(output));
    // A sound server that is down gets a short while to come back.
    form->MediaPlayer1->setServerWait(std::chrono::milliseconds(200));
    form->show();
    form->FormActivate(form.get());
}

FormHarness::~FormHarness()
{
    // The form goes first, while the handler can still record into errors; the handler captures
    // this, so it must be removed before the members die.
    form.reset();
    setExceptionDisplay(nullptr);
    PlayerState = TPlayerState{};
}

bool FormHarness::add(const std::string& path)
{
    return addThroughTheAddCommand(*form, QString::fromStdString(path), &messages);
}

void FormHarness::addTones(int n, int64_t frames)
{
    for (int i = 0; i < n; ++i) {
        const std::string name = "tone" + std::to_string(i) + ".wav";
        // For i = 2 this is tone2.wav at 660 Hz; a second call starts again at tone0.wav.
        add(fixtures::writeWav(dir.path(name), {.sampleRate = 44100, .channels = 2, .frames = frames,
                                                .frequency = 220.0 * (i + 1)}));
    }
}

int FormHarness::openEntry() const
{
    if (form->MediaPlayer1->Mode() == TMediaPlayer::mpNotReady)
        return -1;
    // Matches by path, so a file listed twice gives its lower index.
    for (int i = 0; i < PlayerState.TrackCount; ++i)
        if (PlayerState.TrackPaths[i] == form->MediaPlayer1->FileName())
            return i;
    return -1;
}

}
