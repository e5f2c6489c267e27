// The media component against the null output: modes, positions, lengths,
// errors and notifications for sequences of commands, and the samples that
// reach the output.

#include "platform/media/format/EMCIDeviceError.h"
#include "tests/support/NullOutput.h"
#include "platform/media/core/TMediaPlayer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using testing_support::pump;
using testing_support::waitFor;
using M = TMediaPlayer;

namespace {

struct Harness {
    fixtures::TempDir dir;
    std::shared_ptr<NullOutput::Control> control = std::make_shared<NullOutput::Control>();
    std::unique_ptr<TMediaPlayer> player;
    std::vector<M::TMPNotifyValues> notes;
    std::string tone;    // 200 ms
    std::string other;   // 100 ms

    Harness()
    {
        testing_support::app();
        tone = fixtures::writeWav(dir.path("tone.wav"), {.sampleRate = 44100, .channels = 2, .frames = 8820});
        other = fixtures::writeWav(dir.path("other.wav"), {.sampleRate = 22050, .channels = 1, .frames = 2205});
        player = std::make_unique<TMediaPlayer>();
        player->setOutputFactory(nullOutputFactory(control));
        player->OnNotify = [this](TObject* sender) {
            ASSERT_EQ(sender, player.get());
            notes.push_back(player->NotifyValue());
        };
    }
    void open(const std::string& path)
    {
        player->setFileName(QString::fromStdString(path));
        player->Open();
    }
    bool waitStopped() { return waitFor([&] { return player->Mode() == M::mpStopped; }, 3000); }
};

std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EMCIDeviceError& e) {
        return e.what();
    }
    return "";
}

// A step of a sequence and what follows it. AtStart is no command: it checks
// that the position is at the start of the file.
enum class Op { Open, OpenOther, Play, Pause, Stop, Seek0, Close, NotifyOn, NotifyOff, WaitEnd, Settle, AtStart };

struct Step {
    Op op;
    M::TMPModes modeAfter;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::vector<M::TMPNotifyValues> notes;   // in order of delivery
    bool atEnd;                              // position equals length at the end
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class Sequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(Sequences, ModesAndNotifications)
{
    Harness h;
    const Sequence& seq = GetParam();
    for (size_t i = 0; i < seq.steps.size(); ++i) {
        const size_t before = h.notes.size();
        switch (seq.steps[i].op) {
        case Op::Open: h.open(h.tone); break;
        case Op::OpenOther: h.open(h.other); break;
        case Op::Play: h.player->Play(); break;
        case Op::Pause: h.player->Pause(); break;
        case Op::Stop: h.player->Stop(); break;
        case Op::Seek0: h.player->setPosition(0); break;
        case Op::Close: h.player->Close(); break;
        case Op::NotifyOn: h.player->setNotify(true); break;
        case Op::NotifyOff: h.player->setNotify(false); break;
        case Op::WaitEnd: ASSERT_TRUE(h.waitStopped()) << "step " << i; break;
        case Op::Settle: pump(50); break;
        case Op::AtStart: EXPECT_LT(h.player->Position(), h.player->Length() / 2) << "step " << i; break;
        }
        // A notification is never delivered inside the command that asked for it.
        if (seq.steps[i].op != Op::WaitEnd && seq.steps[i].op != Op::Settle) {
            EXPECT_EQ(h.notes.size(), before) << "step " << i;
        }
        EXPECT_EQ(h.player->Mode(), seq.steps[i].modeAfter) << "step " << i;
    }
    pump(100);
    EXPECT_EQ(h.notes, seq.notes);
    if (h.player->Mode() != M::mpNotReady) {
        EXPECT_EQ(h.player->Position() == h.player->Length(), seq.atEnd)
            << h.player->Position() << " of " << h.player->Length();
    }
}

constexpr auto S = M::nvSuccessful;
constexpr auto Sup = M::nvSuperseded;
constexpr auto Ab = M::nvAborted;

INSTANTIATE_TEST_SUITE_P(
    Component, Sequences,
    ::testing::Values(
        Sequence{"OpenAsksOnlyWhenRequested", {{Op::Open, M::mpStopped}}, {}, false},
        Sequence{"RequestedOpenThenPlayToEnd",
                 {{Op::NotifyOn, M::mpNotReady}, {Op::Open, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::WaitEnd, M::mpStopped}},
                 {S, S}, true},
        Sequence{"SecondPlaySupersedesFirst",
                 {{Op::Open, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::Play, M::mpPlaying}, {Op::WaitEnd, M::mpStopped}},
                 {Sup, S}, true},
        Sequence{"RefusedPlayAsksNothing",
                 {{Op::Open, M::mpStopped}, {Op::NotifyOff, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::WaitEnd, M::mpStopped}},
                 {}, true},
        Sequence{"StopAbortsPlayAndAsksWhenRequested",
                 {{Op::Open, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::Settle, M::mpPlaying}, {Op::NotifyOn, M::mpPlaying},
                  {Op::Stop, M::mpStopped}, {Op::Seek0, M::mpStopped}},
                 {Ab, S}, false},
        Sequence{"PauseAndResumePlayOn",
                 {{Op::Open, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::Settle, M::mpPlaying}, {Op::Pause, M::mpPaused},
                  {Op::Pause, M::mpPlaying}, {Op::WaitEnd, M::mpStopped}},
                 {Ab, S}, true},
        Sequence{"PauseWhenStoppedDoesNothing",
                 {{Op::Open, M::mpStopped}, {Op::NotifyOn, M::mpStopped}, {Op::Pause, M::mpStopped}, {Op::Stop, M::mpStopped}},
                 {S}, false},
        Sequence{"OpenLetsTheCloseConsumeTheRequest",
                 {{Op::Open, M::mpStopped}, {Op::NotifyOn, M::mpStopped}, {Op::OpenOther, M::mpStopped}},
                 {S}, false},
        Sequence{"OpenWhilePlayingAbortsThePlay",
                 {{Op::Open, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::OpenOther, M::mpStopped}, {Op::Play, M::mpPlaying},
                  {Op::WaitEnd, M::mpStopped}},
                 {Ab, S}, true},
        Sequence{"PlayAtTheEndRewinds",
                 {{Op::Open, M::mpStopped}, {Op::NotifyOff, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::WaitEnd, M::mpStopped},
                  {Op::Play, M::mpPlaying}, {Op::AtStart, M::mpPlaying}, {Op::WaitEnd, M::mpStopped}},
                 {S}, true},
        Sequence{"SeekWhilePlayingStops",
                 {{Op::Open, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::Seek0, M::mpStopped}},
                 {Ab}, false},
        Sequence{"CloseAbortsAndAsksWhenRequested",
                 {{Op::Open, M::mpStopped}, {Op::Play, M::mpPlaying}, {Op::NotifyOn, M::mpPlaying}, {Op::Close, M::mpNotReady}},
                 {Ab, S}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaPlayer, CommandsWithoutADevice)
{
    Harness h;
    const std::string none = "No MCI device open";
    EXPECT_EQ(h.player->Mode(), M::mpNotReady);
    EXPECT_EQ(h.player->Position(), 0);
    EXPECT_EQ(errorOf([&] { h.player->Play(); }), none);
    EXPECT_EQ(errorOf([&] { h.player->Pause(); }), none);
    EXPECT_EQ(errorOf([&] { h.player->Stop(); }), none);
    EXPECT_EQ(errorOf([&] { h.player->setPosition(0); }), none);
    EXPECT_EQ(errorOf([&] { h.player->Length(); }), none);
    EXPECT_EQ(errorOf([&] { h.player->Close(); }), "");
    EXPECT_STREQ(EMCIDeviceError("").what(), "Unknown error code");
}

// The interactive hint reaches the output through its command thread: the
// last one given before the output is made when it is made (also a new
// factory's), each later change once.
TEST(MediaPlayer, TheInteractiveHintReachesEveryOutputItMakes)
{
    Harness h;
    h.player->setInteractive(true);
    h.player->setInteractive(false);
    EXPECT_EQ(h.control->hints, 0) << "no output yet";
    h.open(h.tone);
    ASSERT_TRUE(h.player->waitForOutput());
    EXPECT_EQ(h.control->interactive, 0);
    EXPECT_EQ(h.control->hints, 1);
    h.player->setInteractive(true);
    h.player->setInteractive(true);
    ASSERT_TRUE(h.player->waitForOutput());
    EXPECT_EQ(h.control->interactive, 1);
    EXPECT_EQ(h.control->hints, 2) << "the same hint again is no change";

    const auto next = std::make_shared<NullOutput::Control>();
    h.player->setOutputFactory(nullOutputFactory(next));
    h.open(h.other);
    ASSERT_TRUE(h.player->waitForOutput());
    EXPECT_EQ(next->interactive, 1);
    EXPECT_EQ(next->hints, 1);
}

// prepareOutput makes the output ahead of the first open (with the last
// hint) and has it get ready; the open keeps that output. With a file open
// there is nothing to get ready for.
TEST(MediaPlayer, PrepareOutputMakesTheOutputReadyBeforeTheFirstOpen)
{
    Harness h;
    h.player->setInteractive(true);
    h.player->prepareOutput();
    ASSERT_TRUE(h.player->waitForOutput());
    EXPECT_EQ(h.control->prepares, 1);
    EXPECT_EQ(h.control->interactive, 1);
    EXPECT_EQ(h.control->hints, 1);
    h.open(h.tone);
    h.player->prepareOutput();
    ASSERT_TRUE(h.player->waitForOutput());
    EXPECT_EQ(h.control->opened, 1);
    EXPECT_EQ(h.control->hints, 1) << "the open made another output";
    EXPECT_EQ(h.control->prepares, 1) << "prepared with a file open";
}

TEST(MediaPlayer, LengthAndPositionInMilliseconds)
{
    Harness h;
    h.open(h.other);   // 2205 frames at 22050 Hz
    EXPECT_EQ(h.player->Length(), 100);
    EXPECT_EQ(h.player->Position(), 0);
    h.player->Play();
    ASSERT_TRUE(waitFor([&] { return h.player->Position() > 0; }, 2000));
    EXPECT_LT(h.player->Position(), h.player->Length());
    ASSERT_TRUE(h.waitStopped());
    EXPECT_EQ(h.player->Position(), 100);
}

// Where the file does not tell its length, or tells more than it holds, the
// poll must not see an end early, and the end of decoding makes the position
// and the length meet exactly.
TEST(MediaPlayer, TheEndOfDecodingSettlesAnUnknownOrWrongLength)
{
    Harness h;
    const fixtures::Tone tone{.sampleRate = 44100, .channels = 2, .frames = 8820};
    const std::string unknown = fixtures::writeFlacWithoutLength(h.dir.path("stream.flac"), tone);
    const std::string truncated = fixtures::writeTruncatedMp3(h.dir.path("cut.mp3"), {.frames = 44100});
    for (const std::string& path : {unknown, truncated}) {
        SCOPED_TRACE(path);
        h.open(path);
        const int64_t claimed = h.player->Length();
        EXPECT_GT(claimed, 0);
        h.player->Play();
        ASSERT_TRUE(h.waitStopped());
        EXPECT_EQ(h.player->Position(), h.player->Length());
        EXPECT_LE(h.player->Length(), claimed);
    }
    h.open(unknown);
    // Unknown: as long as can be told, so that playing never reaches it.
    EXPECT_EQ(h.player->Length(), framesToMs(std::numeric_limits<int64_t>::max(), 44100));
}

TEST(MediaPlayer, FailedOpenReportsAndLeavesAUsablePlayer)
{
    Harness h;
    const std::string junk = fixtures::writeBytes(h.dir.path("junk.mp3"), std::string(4000, '\x55'));
    h.player->setNotify(true);
    EXPECT_NE(errorOf([&] { h.open(junk); }), "");
    EXPECT_EQ(h.player->Mode(), M::mpNotReady);
    EXPECT_EQ(errorOf([&] { h.player->Play(); }), "No MCI device open");
    pump(20);
    EXPECT_EQ(h.notes, std::vector<M::TMPNotifyValues>{M::nvFailure});

    h.open(h.tone);
    h.player->Play();
    EXPECT_EQ(h.player->Mode(), M::mpPlaying);
}

// Boxes the component shows, recorded.
struct Boxes {
    std::vector<std::string> texts;
    Boxes() { setExceptionDisplay([this](const std::exception& e) { texts.emplace_back(e.what()); }); }
    ~Boxes() { setExceptionDisplay(nullptr); }
};

constexpr auto kServerWait = std::chrono::milliseconds(300);

// No sound server at all: the file opens, the play pauses where it stands
// with one box that names the sound server and what to do. Once one runs,
// Play plays the whole entry.
TEST(MediaPlayer, NoSoundServerPausesWithOneClearBoxAndPlayGoesOnOnceOneRuns)
{
    Harness h;
    Boxes boxes;
    h.control->record = true;
    h.player->setServerWait(kServerWait);
    h.control->failOpen = true;
    h.open(h.tone);
    EXPECT_EQ(h.player->Mode(), M::mpStopped);
    h.player->Play();
    EXPECT_EQ(h.player->Mode(), M::mpPlaying);
    ASSERT_TRUE(waitFor([&] { return !boxes.texts.empty(); }, 3000));
    EXPECT_EQ(boxes.texts.front(),
              "cannot play tone.wav: no sound server is running (PipeWire or PulseAudio); start one and press Play");
    EXPECT_EQ(h.player->Mode(), M::mpPaused);
    EXPECT_EQ(h.player->Position(), 0);
    pump(2 * kServerWait.count());
    EXPECT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(h.notes, std::vector<M::TMPNotifyValues>{M::nvFailure});

    h.control->failOpen = false;
    h.player->Play();
    EXPECT_EQ(h.player->Mode(), M::mpPlaying);
    ASSERT_TRUE(h.waitStopped());
    EXPECT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(h.control->takeRendered().size(), size_t(8820 * 2));
}

// A first play that the sound server stops (none runs, or it refuses the
// stream) has nothing to wait for, however long a lost server is waited
// for: it pauses where it stands with one box, and its notification fails,
// so that the playlist stays at the entry.
TEST(MediaPlayer, AFirstPlayTheServerStopsPausesAtOnceWithOneBox)
{
    struct Case {
        const char* name;
        std::atomic<bool> NullOutput::Control::*fail;
        const char* text;
    };
    for (const Case& c : {Case{"no server", &NullOutput::Control::failOpen, "no sound server is running"},
                          Case{"refused", &NullOutput::Control::refuseOpen, "refused the stream"}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        Boxes boxes;
        h.player->setServerWait(std::chrono::seconds(60));
        (*h.control).*c.fail = true;
        h.open(h.tone);
        h.player->Play();
        ASSERT_TRUE(waitFor([&] { return !boxes.texts.empty(); }, 3000)) << "the play waits for a server";
        EXPECT_NE(boxes.texts.front().find(c.text), std::string::npos) << boxes.texts.front();
        EXPECT_EQ(h.player->Mode(), M::mpPaused);
        EXPECT_EQ(h.player->Position(), 0);
        pump(300);
        EXPECT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(h.notes, std::vector<M::TMPNotifyValues>{M::nvFailure});
    }
}

// The server goes away mid-play. Back within the wait: the play goes on from
// the frame last heard, nothing skipped or repeated, no box. Away for good:
// the entry pauses there with one box, and a Play once a server runs again
// goes on from there.
TEST(MediaPlayer, ALostServerCostsNothingWhenItComesBackAndPausesTheEntryWhenNot)
{
    // A server that comes back may refuse streams for a moment (its sinks
    // are not there yet): that costs nothing either.
    enum Case { ComesBack, ComesBackRefusingAtFirst, StaysAway };
    for (const Case c : {ComesBack, ComesBackRefusingAtFirst, StaysAway}) {
        const bool comesBack = c != StaysAway;
        SCOPED_TRACE(c == ComesBack ? "comes back" : c == StaysAway ? "stays away" : "comes back refusing at first");
        Harness h;
        Boxes boxes;
        h.control->record = true;
        h.player->setServerWait(kServerWait);
        h.open(h.tone);
        h.player->Play();
        pump(60);
        std::atomic<bool>& fail = c == ComesBackRefusingAtFirst ? h.control->refuseOpen : h.control->failOpen;
        fail = true;
        h.control->lose = true;
        if (comesBack) {
            pump(kServerWait.count() / 2);
            EXPECT_EQ(h.player->Mode(), M::mpPlaying);
            fail = false;
        } else {
            ASSERT_TRUE(waitFor([&] { return !boxes.texts.empty(); }, 3000));
            EXPECT_NE(boxes.texts.front().find("no sound server is running"), std::string::npos) << boxes.texts.front();
            EXPECT_EQ(h.player->Mode(), M::mpPaused);
            const int64_t at = h.player->Position();
            EXPECT_GT(at, 0);
            EXPECT_LT(at, h.player->Length());
            pump(kServerWait.count());
            EXPECT_EQ(h.player->Position(), at);
            EXPECT_EQ(h.notes, std::vector<M::TMPNotifyValues>{M::nvFailure});
            fail = false;
            h.player->Play();
        }
        ASSERT_TRUE(h.waitStopped());
        EXPECT_EQ(h.player->Position(), h.player->Length());
        EXPECT_EQ(boxes.texts.size(), comesBack ? 0u : 1u);
        EXPECT_EQ(h.notes.back(), M::nvSuccessful);
        // Every frame once, in order: the recording is the file itself.
        const std::vector<float> heard = h.control->takeRendered();
        ASSERT_EQ(heard.size(), size_t(8820 * 2));
        // A shift by even one frame would set most samples apart; only the
        // resume's fade-in (5 ms) may differ.
        const std::vector<float> file = fixtures::decodeAll(h.tone);
        ASSERT_EQ(file.size(), heard.size());
        size_t differ = 0;
        for (size_t i = 0; i < file.size(); ++i)
            differ += std::fabs(file[i] - heard[i]) > 0.02f;
        EXPECT_LE(differ, size_t(2 * 44100 * 5 / 1000)) << "samples that differ from the file";
    }
}

// Every loss, not only most: the server goes away and comes back at once
// twelve times in one entry, and the entry is still heard every frame once,
// in order, each resume fading in where the play was heard to stop.
TEST(MediaPlayer, EveryLossOfTheServerGoesOnFromTheFrameLastHeard)
{
    Harness h;
    Boxes boxes;
    h.control->record = true;
    h.player->setServerWait(kServerWait);
    const fixtures::Tone tone{.sampleRate = 44100, .channels = 2, .frames = 2 * 44100, .frequency = 300.0};
    const std::string path = fixtures::writeWav(h.dir.path("long.wav"), tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    h.open(path);
    h.player->Play();
    constexpr int kLosses = 12;
    for (int i = 0; i < kLosses; ++i) {
        pump(40 + 7 * (i % 4));
        h.control->lose = true;
        ASSERT_TRUE(waitFor([&] { return !h.control->lose; }, 1000)) << "loss " << i << " was not taken";
    }
    ASSERT_TRUE(h.waitStopped());
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(h.player->Position(), h.player->Length());
    const std::vector<float> heard = h.control->takeRendered();
    const std::vector<float> file = fixtures::decodeAll(path);
    ASSERT_EQ(heard.size(), file.size()) << "frames lost or heard twice over " << kLosses << " losses";
    size_t differ = 0;
    for (size_t i = 0; i < file.size(); ++i)
        differ += std::fabs(file[i] - heard[i]) > 0.02f;
    // Only the resumes' fade-ins (5 ms each) may differ.
    EXPECT_LE(differ, size_t(kLosses * 2 * 44100 * 5 / 1000)) << "samples that differ from the file";
}

// An output that stops taking samples, as a hung server would: the play
// neither ends nor moves on, and Stop still returns and stops.
TEST(MediaPlayer, AStalledOutputHoldsThePlayAndStopStillStops)
{
    Harness h;
    h.open(h.other);
    h.player->Play();
    pump(30);
    h.control->stall = true;
    pump(30);
    const int64_t at = h.player->Position();
    pump(300);   // longer than the whole entry
    EXPECT_EQ(h.player->Mode(), M::mpPlaying);
    EXPECT_EQ(h.player->Position(), at);
    h.player->Stop();
    EXPECT_EQ(h.player->Mode(), M::mpStopped);
    h.control->stall = false;
    h.player->Play();
    EXPECT_TRUE(h.waitStopped());
    EXPECT_EQ(h.player->Position(), h.player->Length());
}

// The end of a play that reaches the component only after its device was
// closed is not taken for the end of the next device's play.
TEST(MediaPlayer, ALateEndOfAClosedDeviceLeavesTheNextPlayPlaying)
{
    Harness h;
    const std::string longer =
        fixtures::writeWav(h.dir.path("longer.wav"), {.sampleRate = 44100, .channels = 2, .frames = 441000});
    h.open(h.tone);
    h.player->Play();
    ASSERT_TRUE(h.player->waitForOutput());
    h.control->finish = true;
    // Its report is queued, not delivered: no event is processed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (h.control->drained < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(h.control->drained, 1);
    h.open(longer);
    h.player->Play();
    pump(50);
    EXPECT_EQ(h.player->Mode(), M::mpPlaying);
    h.player->Stop();
    pump(20);
    EXPECT_EQ(h.notes, (std::vector<M::TMPNotifyValues>{Ab, Ab}));
}

TEST(MediaPlayer, DestroyingThePlayerStopsTheSound)
{
    Harness h;
    h.open(h.tone);
    h.player->Play();
    pump(20);
    EXPECT_EQ(h.control->live, 1);
    h.player.reset();
    EXPECT_EQ(h.control->live, 0);
}

// Everything decoded reaches the output, in order, with no sample outside
// full scale; a pause fades the sound out and the resume fades it in, rather
// than stepping from or to silence mid-wave.
TEST(MediaPlayer, EveryFrameReachesTheOutputAndPauseFades)
{
    Harness h;
    h.control->record = true;
    const fixtures::Tone tone{.sampleRate = 8000, .channels = 1, .frames = 8000, .frequency = 200.0, .amplitude = 0.9};
    const std::string path = fixtures::writeWav(h.dir.path("fade.wav"), tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    h.open(path);
    h.player->Play();
    std::vector<float> out;
    std::vector<size_t> pauses;
    for (int i = 0; i < 3; ++i) {
        pump(150 + 17 * i);
        h.player->Pause();
        EXPECT_EQ(h.player->Mode(), M::mpPaused);
        ASSERT_TRUE(waitFor([&] { return h.control->dropped == i + 1; }, 1000));
        const std::vector<float> part = h.control->takeRendered();
        out.insert(out.end(), part.begin(), part.end());
        pauses.push_back(out.size());
        h.player->Pause();
    }
    ASSERT_TRUE(h.waitStopped());
    const std::vector<float> rest = h.control->takeRendered();
    out.insert(out.end(), rest.begin(), rest.end());

    // No frame lost or repeated across the pauses.
    EXPECT_EQ(int64_t(out.size()), tone.frames);
    for (float s : out)
        ASSERT_LE(std::fabs(s), 1.0f);
    // The last sample before each pause and the first after it are near silence.
    const float ramp = tone.amplitude / (tone.sampleRate * NullOutput::kFadeMs / 1000);
    for (size_t b : pauses) {
        ASSERT_LT(b, out.size());
        EXPECT_LE(std::fabs(out[b - 1]), 2 * ramp) << "at " << b;
        EXPECT_LE(std::fabs(out[b]), 2 * ramp) << "at " << b;
    }
    // Nowhere a jump larger than the sine's own steepest step plus the ramp's.
    const double sineStep = 2 * M_PI * tone.frequency / tone.sampleRate * tone.amplitude;
    double largest = 0;
    for (size_t i = 1; i < out.size(); ++i)
        largest = std::max(largest, double(std::fabs(out[i] - out[i - 1])));
    EXPECT_LE(largest, sineStep + 2 * ramp);
}

}
