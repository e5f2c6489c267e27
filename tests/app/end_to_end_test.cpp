// The whole player on the real audio path: the window's commands, the media
// component and an output, against a private server whose null sink is
// recorded, for every sound setup (TestSound.h). What is checked is what a
// listener would hear.

#include "playlist/Random.h"
#include "tests/support/Clicks.h"
#include "tests/support/FormHarness.h"
#include "tests/support/HeardTones.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSound.h"
#include "tests/support/QtTestApp.h"

#include <QTest>
#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>

using testing_support::FormHarness;
using testing_support::pump;
using testing_support::Segment;
using testing_support::SoundSetup;
using testing_support::TestSound;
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

class EndToEnd : public ::testing::TestWithParam<SoundSetup> {
protected:
    void SetUp() override
    {
        PLEJER_NEED_SERVER(server);
        for (int t = 0; t < 3; ++t)
            h.add(fixtures::writeWav(h.dir.path("tone" + std::to_string(t) + ".wav"),
                                     {.sampleRate = 44100, .channels = 2, .frames = 44100 * kToneMs / 1000,
                                      .frequency = kFrequencies[t], .amplitude = 0.5}));
        h.form->MediaPlayer1->setOutputFactory(server.outputFactory());
    }

    // Plays until `entries` entries have started and the last has been heard
    // to its end, then presses Stop and checks that nothing moves on after it.
    std::vector<float> playRounds(int entries)
    {
        TestSound::Recorder recorder(server);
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

    TestSound server{GetParam()};
    FormHarness h;
};

// Two rounds of three entries play through, in the order of adding, each
// heard whole; the Stop after them silences the player for good.
TEST_P(EndToEnd, PlaysTheListRoundTwiceInOrderAndStopsOnStop)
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

TEST_P(EndToEnd, PlaysAShuffledOrderWithTheRandomOption)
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
TEST_P(EndToEnd, ClosingThePlayerStopsTheSound)
{
    TestSound::Recorder recorder(server);
    QTest::mouseClick(h.form->Button3, Qt::LeftButton);
    pump(100);
    h.form.reset();
    const long long closedAt = recorder.framesSoFar();
    // 200 ms more of the sink, however late the recording arrives.
    ASSERT_TRUE(testing_support::waitFor([&] { return recorder.framesSoFar() >= closedAt + kRate / 5; }))
        << "the recording stopped with the close: did the sound server end?";
    const std::vector<float> st = recorder.stop();
    const std::vector<Segment> all = testing_support::segments(st, kFrequencies);
    ASSERT_FALSE(all.empty());
    // The recording ends in silence that began no later than the close.
    EXPECT_EQ(all.back().tone, testing_support::kSilence);
    int64_t lastSound = 0;
    for (const Segment& s : all)
        if (s.tone != testing_support::kSilence)
            lastSound = s.end();
    EXPECT_GT(lastSound, 0);
    EXPECT_LE(lastSound, closedAt + kRate / 20 + server.recordingBlockFrames());
}

// The sound server crashes mid-entry. Started again at once (as socket
// activation does), it costs nothing: the entry goes on from the frame last
// heard, plays to its end and the next follows, with no box. Gone for good:
// one box within 3 s names the sound server and says what to do, and the
// player stays at that entry, paused where it was heard, until Play.
class ServerLoss : public ::testing::TestWithParam<SoundSetup> {};

TEST_P(ServerLoss, ACrashedServerBackAtOnceCostsNothingAndOneGoneForGoodPausesTheEntry)
{
    for (const bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "comes back" : "stays away");
        TestSound server(GetParam());
        PLEJER_NEED_SERVER(server);
        FormHarness h;
        constexpr int kEntryMs = 2000;
        for (int t = 0; t < 2; ++t)
            h.add(fixtures::writeWav(h.dir.path("tone" + std::to_string(t) + ".wav"),
                                     {.sampleRate = 44100, .channels = 2, .frames = 44100 * kEntryMs / 1000,
                                      .frequency = kFrequencies[t], .amplitude = 0.5}));
        TMediaPlayer& media = *h.form->MediaPlayer1;
        media.setOutputFactory(server.outputFactory());
        media.setServerWait(TMediaPlayer::kDefaultServerWait);
        QTest::mouseClick(h.form->Button3, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return media.Position() >= 400; }, 3000));
        server.kill();
        const auto killed = std::chrono::steady_clock::now();
        if (comesBack) {
            ASSERT_TRUE(server.restart());
            // The position goes on from where the loss found it.
            const int64_t at = media.Position();
            ASSERT_TRUE(waitFor([&] { return media.Position() >= at + 200; }, 4000)) << "at " << media.Position();
            const auto resumed = std::chrono::steady_clock::now();
            const int64_t from = media.Position();
            EXPECT_EQ(PlayerState.CurrentIndex, 0);
            EXPECT_EQ(media.Mode(), M::mpPlaying);
            ASSERT_TRUE(waitFor([&] { return PlayerState.CurrentIndex == 1; }, kEntryMs + 2000));
            // The rest of the entry took as long as it lasts: nothing was
            // skipped. (On PipeWire server_loss_test checks that frame by
            // frame; its outputs tell an end 100 to 200 ms before it is heard,
            // more than this wall-clock check can tell from a skip.)
            const auto restMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed).count();
            if (GetParam().server == SoundSetup::PulseAudio) {
                EXPECT_GE(restMs, kEntryMs - from - 150) << "the entry went on from " << from << " ms";
            }
            EXPECT_TRUE(h.errors.empty()) << h.errors.front();
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return !h.errors.empty(); }, 5000));
        const auto boxMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
        EXPECT_LE(boxMs, 3000);
        EXPECT_EQ(h.errors.front(),
                  "cannot play tone0.wav: no sound server is running (PipeWire or PulseAudio); start one and press Play");
        EXPECT_EQ(media.Mode(), M::mpPaused);
        const int64_t at = media.Position();
        EXPECT_GE(at, 400);
        pump(500);
        EXPECT_EQ(h.errors.size(), 1u);
        EXPECT_EQ(PlayerState.CurrentIndex, 0);
        EXPECT_EQ(media.Position(), at);

        ASSERT_TRUE(server.restart());
        QTest::mouseClick(h.form->Button3, Qt::LeftButton);
        EXPECT_EQ(media.Mode(), M::mpPlaying);
        ASSERT_TRUE(waitFor([&] { return media.Position() >= at + 200; }, 3000)) << "at " << media.Position();
        EXPECT_EQ(PlayerState.CurrentIndex, 0);
        EXPECT_EQ(h.errors.size(), 1u);
    }
}

// A sound server that hangs (SIGSTOP) never freezes the window: every click
// returns at once and the event loop keeps turning; the play that the server
// does not take ends in one box that says so; once the server goes on, Play
// plays; and closing the window does not wait on the hung server.
class HungServer : public ::testing::TestWithParam<SoundSetup> {};

TEST_P(HungServer, TheWindowAnswersThroughoutSaysSoOnceAndClosesAtOnce)
{
    TestSound server(GetParam());
    PLEJER_NEED_SERVER(server);
    FormHarness h;
    for (int t = 0; t < 3; ++t)
        h.add(fixtures::writeWav(h.dir.path("tone" + std::to_string(t) + ".wav"),
                                 {.sampleRate = 44100, .channels = 2, .frames = 44100 * 3,
                                  .frequency = kFrequencies[t], .amplitude = 0.5}));
    TMediaPlayer& media = *h.form->MediaPlayer1;
    media.setOutputFactory(server.outputFactory());
    media.setServerWait(TMediaPlayer::kDefaultServerWait);
    QTest::mouseClick(h.form->Button3, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return media.Position() >= 300; }, 3000));

    // The event loop's longest stall, from a timer that ticks every 2 ms.
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    Clock::duration longestStall{};
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longestStall = std::max(longestStall, now - last);
        last = now;
    });
    Clock::duration longestClick{};
    auto click = [&](QAbstractButton* button) {
        const auto start = Clock::now();
        QTest::mouseClick(button, Qt::LeftButton);
        longestClick = std::max(longestClick, Clock::now() - start);
    };
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

    server.hang();
    last = Clock::now();
    probe.start(2);
    click(h.form->Button4);   // Pause
    EXPECT_EQ(media.Mode(), M::mpPaused);
    pump(200);
    click(h.form->Button4);   // resume: the server does not take it
    EXPECT_EQ(media.Mode(), M::mpPlaying);
    const auto resumed = Clock::now();
    ASSERT_TRUE(waitFor([&] { return !h.errors.empty(); }, 6000)) << "no box while the server hangs";
    EXPECT_LE(ms(Clock::now() - resumed), 4000);
    EXPECT_EQ(h.errors.front(), "cannot play tone0.wav: the sound server (PipeWire or PulseAudio) does not answer; "
                                "restart it and press Play");
    EXPECT_EQ(media.Mode(), M::mpPaused);
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    // Five Nexts in a row, then Stop: each returns at once, and the pile of
    // commands the server holds up ends in one box, for the entry they reached.
    for (int i = 0; i < 5; ++i) {
        click(h.form->Button6);
        pump(30);
    }
    EXPECT_EQ(PlayerState.CurrentIndex, 5 % 3);
    EXPECT_EQ(media.Mode(), M::mpPlaying);
    ASSERT_TRUE(waitFor([&] { return h.errors.size() >= 2; }, 10000)) << "the last Next said nothing";
    pump(500);
    EXPECT_EQ(h.errors.size(), 2u);
    EXPECT_NE(h.errors.back().find("cannot play tone2.wav: the sound server"), std::string::npos) << h.errors.back();
    click(h.form->Button5);
    probe.stop();
    // Margins for a loaded machine: the fault they guard took seconds.
    EXPECT_LE(ms(longestClick), 100) << "a click waited on the server";
    EXPECT_LE(ms(longestStall), 250) << "the event loop stood still";

    server.goOn();
    // The server works through what it was sent; then Play plays.
    ASSERT_TRUE(media.waitForOutput(std::chrono::milliseconds(5000)));
    pump(300);
    click(h.form->Button3);
    EXPECT_EQ(media.Mode(), M::mpPlaying);
    const int64_t from = media.Position();
    EXPECT_TRUE(waitFor([&] { return media.Position() >= from + 300; }, 5000)) << "at " << media.Position();
    EXPECT_EQ(h.errors.size(), 2u);

    // Closing while the server hangs again: the component goes at once.
    server.hang();
    click(h.form->Button4);
    click(h.form->Button4);
    const auto closing = Clock::now();
    h.form.reset();
    EXPECT_LE(ms(Clock::now() - closing), 500) << "closing waited on the hung server";
    server.goOn();
}

// The native output plays these on a graph
// forced to 2048-frame blocks: at its own 512, a loaded machine makes the
// graph miss a block now and then (an xrun), which breaks a tone heard here;
// output_contract_test checks the native output at 512-frame blocks, with
// retries.
const auto kSetups = ::testing::Values(testing_support::kPulseAudio, testing_support::kPipeWireNative2048,
                                       testing_support::kPipeWirePulse);
INSTANTIATE_TEST_SUITE_P(Sound, EndToEnd, kSetups, testing_support::setupName);
INSTANTIATE_TEST_SUITE_P(Sound, HungServer,
                         ::testing::Values(testing_support::kPulseAudio, testing_support::kPipeWirePulse,
                                           testing_support::kPipeWireNative),
                         testing_support::setupName);
INSTANTIATE_TEST_SUITE_P(Sound, ServerLoss,
                         ::testing::Values(testing_support::kPulseAudio, testing_support::kPipeWireNative,
                                           testing_support::kPipeWirePulse),
                         testing_support::setupName);

}
