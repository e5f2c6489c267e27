// The whole player on the real audio path: the window's commands, the media
// component and the PulseAudio output, against a private server whose null
// sink is recorded. What is checked is what a listener would hear.

#include "playlist/Random.h"
#include "tests/support/Clicks.h"
#include "tests/support/FormHarness.h"
#include "tests/support/HeardTones.h"
#include "tests/support/PulseServer.h"
#include "tests/support/QtTestApp.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

using testing_support::FormHarness;
using testing_support::pump;
using testing_support::Segment;
using testing_support::waitFor;
using M = TMediaPlayer;

namespace {

constexpr int kRate = testing_support::kRecordingRate;
constexpr int kToneMs = 300;
const std::vector<double> kFrequencies = {440.0, 660.0, 990.0};

std::vector<Segment> tonesHeard(const std::vector<float>& st)
{
    return testing_support::tonesOnly(testing_support::segments(st, kFrequencies));
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLEJER_NEED_SERVER(server);
        for (int t = 0; t < 3; ++t)
            h.add(fixtures::writeWav(h.dir.path("tone" + std::to_string(t) + ".wav"),
                                     {.sampleRate = 44100, .channels = 2, .frames = 44100 * kToneMs / 1000,
                                      .frequency = kFrequencies[t], .amplitude = 0.5}));
        h.form->MediaPlayer1->setOutputFactory(makePulseOutput);
    }

    // Plays until `entries` entries have started and the last has been heard
    // to its end, then presses Stop and checks that nothing moves on after it.
    std::vector<float> playRounds(int entries)
    {
        PulseServer::Recorder recorder(server);
        EXPECT_TRUE(recorder.running());
        QTest::mouseClick(h.form->Button3, Qt::LeftButton);
        int started = 1, lastIndex = PlayerState.CurrentIndex;
        const bool done = waitFor([&] {
            if (PlayerState.CurrentIndex != lastIndex) {
                lastIndex = PlayerState.CurrentIndex;
                ++started;
            }
            return started > entries;
        }, entries * (kToneMs + 400) + 2000);
        EXPECT_TRUE(done) << "entry " << PlayerState.CurrentIndex << " mode " << h.form->MediaPlayer1->Mode()
                          << " at " << h.form->MediaPlayer1->Position() << " of " << h.form->MediaPlayer1->Length();
        // The end of an entry is reported a little before its last frames are
        // heard; once the next entry's first are, the last one has been heard whole.
        EXPECT_TRUE(waitFor([&] { return h.form->MediaPlayer1->Position() > 0; }, 2000));
        QTest::mouseClick(h.form->Button5, Qt::LeftButton);
        const int stoppedAt = PlayerState.CurrentIndex;
        pump(2 * kToneMs);
        EXPECT_EQ(PlayerState.CurrentIndex, stoppedAt);
        EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpStopped);
        EXPECT_TRUE(h.errors.empty()) << (h.errors.empty() ? "" : h.errors.front());
        return recorder.stop();
    }

    PulseServer server;
    FormHarness h;
};

// Two rounds of three entries play through, in the order of adding, each
// heard whole; the Stop after them silences the player for good.
TEST_F(EndToEnd, PlaysTheListRoundTwiceInOrderAndStopsOnStop)
{
    const std::vector<float> st = playRounds(6);
    const std::vector<Segment> heard = tonesHeard(st);
    ASSERT_GE(heard.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(heard[i].tone, int(i % 3)) << "entry " << i;
        EXPECT_NEAR(heard[i].ms(), kToneMs, 20) << "entry " << i;
    }
    // One entry follows the other without a pause: from the first tone's
    // start to the sixth's end, no 10 ms window is silent.
    const std::vector<Segment> all = testing_support::segments(st, kFrequencies);
    int64_t firstStart = -1, sixthEnd = -1, silent = 0;
    int tones = 0;
    for (const Segment& s : all) {
        if (s.tone >= 0 && s.frames > 2 * testing_support::kWindowFrames && tones < 6) {
            if (tones++ == 0)
                firstStart = s.start;
            sixthEnd = s.end();
        }
    }
    for (const Segment& s : all) {
        if (s.tone == testing_support::kSilence && s.start > firstStart && s.start < sixthEnd)
            silent += s.frames / testing_support::kWindowFrames;
    }
    EXPECT_EQ(silent, 0) << "silent 10 ms windows between the entries";
    // Each tone ends on a zero crossing, so its sound dies away smoothly; a
    // sound that breaks off into silence lost its last frames. (The monitor
    // that records misses the first few ms of a new stream, so starts may
    // step; only ends are checked.)
    int breaks = 0;
    for (size_t i = 1; i < st.size() / 2; ++i)
        if (std::fabs(st[2 * (i - 1)]) > 0.05f && st[2 * i] == 0.0f)
            ++breaks;
    EXPECT_EQ(breaks, 0);
}

TEST_F(EndToEnd, PlaysAShuffledOrderWithTheRandomOption)
{
    RandSeed(3);
    testing_support::press(h.form->CheckBox1);
    ASSERT_TRUE(PlayerState.RandomOrder);
    const std::vector<Segment> heard = tonesHeard(playRounds(6));
    ASSERT_GE(heard.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(heard[i].tone, PlayerState.PlayOrder[i % 3]) << "entry " << i;
}

// Closing the window while an entry plays silences it at once.
TEST_F(EndToEnd, ClosingThePlayerStopsTheSound)
{
    PulseServer::Recorder recorder(server);
    QTest::mouseClick(h.form->Button3, Qt::LeftButton);
    pump(100);
    h.form.reset();
    const long long closedAt = recorder.framesSoFar();
    pump(200);
    const std::vector<float> st = recorder.stop();
    ASSERT_GT(st.size() / 2, size_t(closedAt));
    const std::vector<Segment> all = testing_support::segments(st, kFrequencies);
    ASSERT_FALSE(all.empty());
    // The recording ends in silence that began no later than the close.
    EXPECT_EQ(all.back().tone, testing_support::kSilence);
    int64_t lastSound = 0;
    for (const Segment& s : all)
        if (s.tone != testing_support::kSilence)
            lastSound = s.end();
    EXPECT_GT(lastSound, 0);
    EXPECT_LE(lastSound, closedAt + kRate / 20);
}

// The sound server dying mid-play ends the entry as a failure: the player
// does not go on "playing" in silence, the move to the next entry shows a
// clear error, and once the server is back the next Next plays again.
TEST_F(EndToEnd, ALostSoundServerIsReportedAndTheNextOpenReconnects)
{
    QTest::mouseClick(h.form->Button3, Qt::LeftButton);
    ASSERT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    pump(50);
    server.kill();
    ASSERT_TRUE(waitFor([&] { return !h.errors.empty(); }, 5000));
    EXPECT_NE(h.errors.front().find("sound server"), std::string::npos) << h.errors.front();
    EXPECT_EQ(PlayerState.CurrentIndex, 1);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpNotReady);
    pump(200);
    EXPECT_EQ(h.errors.size(), 1u);

    ASSERT_TRUE(server.restart());
    QTest::mouseClick(h.form->Button6, Qt::LeftButton);
    EXPECT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(PlayerState.CurrentIndex, 2);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
}

}
