// A sound server without an output device (no sink), on each output: the
// component's play pauses at its entry with one box that says there is no
// sound output device, whether the sink was gone before the first Play or
// goes while it plays, and each later Play says it once again. (The window
// and its boxes: tests/e2e/no_sink_test.cpp.)

#include "platform/media/core/TMediaPlayer.h"
#include "platform/widgets/Events.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TestSound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing_support::SoundSetup;
using testing_support::TestSound;
using testing_support::pump;
using testing_support::waitFor;
using M = TMediaPlayer;

namespace {

constexpr const char* kNoDevice = "cannot play tone.wav: there is no sound output device";

using Case = testing_support::SinkLoss;

class NoDevice : public ::testing::TestWithParam<Case> {};

TEST_P(NoDevice, ThePlayPausesAtItsEntryWithOneBoxThatSaysSo)
{
    testing_support::app();
    const Case c = GetParam();
    TestSound sound(c.setup);
    PLEJER_NEED_SERVER(sound);
    fixtures::TempDir dir;
    const std::string tone = fixtures::writeWav(dir.path("tone.wav"),
                                                {.sampleRate = 44100, .channels = 2, .frames = 44100 * 5});
    std::vector<std::string> boxes;
    setExceptionDisplay([&](const std::exception& e) { boxes.emplace_back(e.what()); });
    struct Restore {
        ~Restore() { setExceptionDisplay(nullptr); }
    } restore;

    TMediaPlayer player;
    std::vector<M::TMPNotifyValues> notes;
    player.OnNotify = [&](TObject*) { notes.push_back(player.NotifyValue()); };
    player.setOutputFactory(sound.outputFactory());
    player.setServerWait(TMediaPlayer::kDefaultServerWait);
    player.setFileName(QString::fromStdString(tone));
    if (!c.midPlay) {
        ASSERT_TRUE(sound.removeSinks());
    }
    player.Open();
    player.Play();
    if (c.midPlay) {
        ASSERT_TRUE(waitFor([&] { return player.Position() >= 500; }, 3000)) << "at " << player.Position();
        ASSERT_TRUE(sound.removeSinks());
    }
    ASSERT_TRUE(waitFor([&] { return !boxes.empty(); }, 6000)) << "no box; mode " << player.Mode();
    EXPECT_EQ(boxes.front().rfind(kNoDevice, 0), 0u) << boxes.front();
    EXPECT_EQ(player.Mode(), M::mpPaused);
    const int64_t at = player.Position();
    EXPECT_LT(at, player.Length());
    pump(1000);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(notes, std::vector<M::TMPNotifyValues>{M::nvFailure});
    EXPECT_EQ(player.Position(), at);

    player.Play();
    ASSERT_TRUE(waitFor([&] { return boxes.size() == 2; }, 6000)) << "Play again showed no box";
    EXPECT_EQ(boxes.back().rfind(kNoDevice, 0), 0u) << boxes.back();
    EXPECT_EQ(player.Mode(), M::mpPaused);
    EXPECT_EQ(player.Position(), at);
}

INSTANTIATE_TEST_SUITE_P(Sound, NoDevice,
                         testing_support::kSinkLosses, testing_support::sinkLossName);

}
