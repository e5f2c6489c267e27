// The sound server crashes (SIGKILL) mid-entry and is started again at once,
// as socket activation does on a desktop: what the sink plays, frame by
// frame. The entry is at the sink's format and counts its frames, so the
// recordings before the crash and after the restart tell exactly which
// frames were heard: each once, in order, from the first to the last, the
// play going on after the restart where it was heard to stop, with no box.
// (What the window shows, and a server that stays away: end_to_end_test.)

#include "platform/media/core/TMediaPlayer.h"
#include "platform/widgets/Events.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/OutputProbes.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Retries.h"
#include "tests/support/TestSound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

using testing_support::SoundSetup;
using testing_support::framesCounted;
using testing_support::firstOutOfTurn;
using testing_support::kCountStep;
using testing_support::TestSound;
using M = TMediaPlayer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int64_t kFrames = 3 * kRate;
// What the first `faded` frames heard after the restart were, beside the
// frames that would run on into `firstInTurn`, the frame heard after them: at
// a few of them the values read on the left and right and their level against
// the frame in turn, then the least and greatest level and how many have
// right = -left. A fade-in rises to 1; a block at another volume holds one
// level; a sum of two streams reads about twice the frame; mixed-up channels
// break right = -left.
std::string describeFadeIn(const std::vector<float>& stereo, size_t faded, int64_t firstInTurn)
{
    std::vector<std::pair<float, float>> frames;
    for (size_t i = 0; i + 1 < stereo.size() && frames.size() < faded; i += 2)
        if (stereo[i] != 0.f || stereo[i + 1] != 0.f)
            frames.emplace_back(stereo[i], stereo[i + 1]);
    std::ostringstream out;
    out << "the " << frames.size() << " frames before frame " << firstInTurn << ":";
    double least = 1e9, most = -1e9;
    size_t mirrored = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const double level = frames[i].first / ((double(firstInTurn) - double(frames.size() - i) + 1) * kCountStep);
        least = std::min(least, level);
        most = std::max(most, level);
        mirrored += frames[i].second == -frames[i].first;
        if (i % std::max<size_t>(1, frames.size() / 4) == 0 || i + 1 == frames.size())
            out << " [" << i << "] " << frames[i].first / kCountStep << ", " << frames[i].second / kCountStep << " (level "
                << level << ")";
    }
    out << "; levels " << least << " to " << most << ", right = -left in " << mirrored;
    return out.str();
}

// The takes before the crash and after the restart, `unrecorded` ms after
// which the second began.
void expectHeardOnce(TestSound& sound, const std::vector<float>& first, const std::vector<float>& second,
                     int64_t unrecorded)
{
    // Before the crash: from the first frame on, one by one.
    const std::vector<int64_t> one = framesCounted(first);
    ASSERT_FALSE(one.empty()) << "nothing was heard before the crash";
    EXPECT_EQ(one.front(), 0);
    EXPECT_EQ(firstOutOfTurn(one), one.size()) << "before the crash, frame " << one[firstOutOfTurn(one)]
                                               << " came after " << one[firstOutOfTurn(one) - 1];
    const int64_t lastBefore = one.back();
    // After the restart: one by one, to the last frame, after a fade-in of
    // at most 5 ms whose frames are not heard at their full level.
    std::vector<int64_t> two = framesCounted(second);
    // A faded frame now and then reads as some other frame's count; the
    // fade-in ends where 1 ms of frames runs on one by one.
    const auto runsOn = [&](size_t at) {
        for (size_t i = at; i < std::min(two.size(), at + kRate / 1000); ++i)
            if (two[i] < 0 || (i > at && two[i] != two[i - 1] + 1))
                return false;
        return at < two.size();
    };
    size_t faded = 0;
    while (faded < two.size() && !runsOn(faded))
        ++faded;
    const int64_t fadeIn = static_cast<int64_t>(faded);
    EXPECT_LE(fadeIn, kRate * 5 / 1000) << "frames not heard as they are after the restart: "
                                        << describeFadeIn(second, faded, faded < two.size() ? two[faded] : -1);
    two.erase(two.begin(), two.begin() + fadeIn);
    ASSERT_FALSE(two.empty()) << "nothing was heard after the restart";
    EXPECT_EQ(firstOutOfTurn(two), two.size()) << "after the restart, frame " << two[firstOutOfTurn(two)]
                                               << " came after " << two[firstOutOfTurn(two) - 1];
    EXPECT_EQ(two.back(), kFrames - 1) << "the entry was not heard to its end";
    // It went on where it was heard to stop: nothing skipped beyond what the
    // first recorder had not written yet when the server died (up to a
    // graph's block and its 10 ms fragments), what played before the second
    // one ran, and its own start; nothing heard twice beyond a block.
    const int64_t firstAfter = std::max<int64_t>(0, two.front() - fadeIn);   // where the fade-in began
    const int64_t slack = sound.recordingBlockFrames() + kRate / 50 + unrecorded * kRate / 1000;
    std::cout << "heard before the crash up to frame " << lastBefore << ", after the restart from " << firstAfter
              << " (" << double(firstAfter - lastBefore - 1) * 1000 / kRate << " ms on; the second recorder ran "
              << unrecorded << " ms after the restart)" << std::endl;
    EXPECT_LE(firstAfter, lastBefore + 1 + slack) << "frames skipped after the restart";
    EXPECT_GE(firstAfter, lastBefore + 1 - std::max<int64_t>(sound.recordingBlockFrames(), kRate / 50))
        << "frames heard twice after the restart";
}

void crashAndListen(TestSound& sound)
{
    fixtures::TempDir dir;
    const std::vector<float> counter = testing_support::countingFrames(kFrames);
    const std::string path = fixtures::writeSamples(dir.path("counter.wav"), kRate, 2, counter, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::vector<std::string> boxes;
    setExceptionDisplay([&](const std::exception& e) { boxes.emplace_back(e.what()); });
    struct Restore {
        ~Restore() { setExceptionDisplay(nullptr); }
    } restore;

    // Two recorders each time: on a loaded machine one now and then misses a
    // block of the graph's that the other gets. The second ones' takes count
    // only where a missed block was counted (Retries.h).
    const testing_support::MissedBlocks missed;
    auto before = std::make_unique<TestSound::Recorder>(sound);
    auto before2 = std::make_unique<TestSound::Recorder>(sound);
    ASSERT_TRUE(before->running() && before2->running());
    TMediaPlayer player;
    player.setOutputFactory(sound.outputFactory());
    player.setServerWait(TMediaPlayer::kDefaultServerWait);
    player.setFileName(QString::fromStdString(path));
    player.Open();
    player.Play();
    ASSERT_TRUE(testing_support::waitFor([&] { return player.Position() >= 800; }, 3000));

    sound.kill();
    const std::vector<float> first = before->stop(), first2 = before2->stop();
    ASSERT_TRUE(sound.restart()) << sound.failure();
    TestSound::Recorder after(sound), after2(sound);
    ASSERT_TRUE(after.running() && after2.running());
    // What the player may have played before the second recorders ran: from
    // when the new graph could link its stream, which on a loaded machine is
    // a while before the restart has made sure of everything.
    const auto unrecorded =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sound.playableSince()).count();
    ASSERT_TRUE(testing_support::waitFor([&] { return player.Mode() == M::mpStopped; }, 8000))
        << "the entry did not end: mode " << player.Mode() << " at " << player.Position();
    EXPECT_EQ(player.Position(), player.Length());
    testing_support::pump(500);
    const std::vector<float> second = after.stop(), second2 = after2.stop();
    EXPECT_TRUE(boxes.empty()) << boxes.front();

    if (testing_support::settled([&] { expectHeardOnce(sound, first, second, unrecorded); }, missed,
                                 "the first recorders' takes"))
        return;
    expectHeardOnce(sound, first2, second2, unrecorded);
}

class CrashedServer : public ::testing::TestWithParam<SoundSetup> {};

TEST_P(CrashedServer, TheEntryGoesOnFromTheFrameLastHeardToItsEnd)
{
    testing_support::app();
    TestSound sound(GetParam());
    PLEJER_NEED_SERVER(sound);
    testing_support::withRetries([&] { crashAndListen(sound); });
}

// On PipeWire, where the recorder runs on the graph from its first block,
// through both outputs and both block sizes. Not PulseAudio: a null sink's
// monitor misses the first frames of a stream, and a freshly started
// server's monitor gives nothing before a stream plays (end_to_end_test
// times the loss there).
INSTANTIATE_TEST_SUITE_P(Sound, CrashedServer,
                         ::testing::Values(testing_support::kPipeWireNative, testing_support::kPipeWireNative2048,
                                           testing_support::kPipeWirePulse, testing_support::kPipeWirePulse2048),
                         testing_support::setupName);

} // namespace
