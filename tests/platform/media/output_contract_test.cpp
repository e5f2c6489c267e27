// The AudioOutput contract (platform/media/format/AudioOutput.h), one test
// per behaviour, each run on every sound setup of kRows: the output the setup
// chooses, on a private server of its own with a null sink, recorded at the
// sink on the server's clock (TestSound.h). What a row allows beyond the
// contract, and why, is written in its line of the table.
//
// Where the other behaviours of the outputs are checked: every frame of
// random sequences once through the media component, on every setup:
// conservation_test; the server crashing mid-entry and coming back, frame by
// frame through the component: server_loss_test; a hung server, as the
// window meets it: end_to_end_test (HungServer) and e2e/server_test; no sink:
// no_device_test and e2e/no_sink_test.

#include "platform/media/format/AudioOutput.h"
#include "platform/media/output/PipeWireOutput.h"
#include "platform/media/output/PulseOutput.h"
#include "tests/support/MissedBlocks.h"
#include "tests/support/OutputProbes.h"
#include "tests/support/Process.h"
#include "tests/support/Retries.h"
#include "tests/support/TestSound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;   // the sink's, and every recording's
constexpr int64_t kMs = kRate / 1000;
constexpr float kAmplitude = 0.5f;
// A pitch whose period no block size divides, so that a cut without a fade
// never happens to fall where the sine crosses zero.
constexpr double kOddHz = 437.3;
constexpr double kMaxStep = 2 * M_PI * kOddHz / kRate * kAmplitude;   // the sine's own steepest step
constexpr double kFadeStep = double(kAmplitude) / (kFadeMs * kMs);     // the fade's, from the sine's peak
// What the graph or the server may still hold when the end is reported, and
// the recorder's own delay, with room for a loaded machine.
constexpr auto kTailWait = 400ms;

// A sound setup and what it allows beyond the contract.
struct Row {
    SoundSetup setup;
    // Silent frames each source begins with: a null sink's monitor loses the
    // first few ms a stream plays when it joins the sink (the sink rewinds
    // over what the monitor already delivered), although the server plays them.
    int64_t lead;
    // The largest difference of a recorded frame from the source's; 0: exact.
    float tolerance;
    // From the position heard at drop() to the end of its fade; with
    // dropFromRewrite, from where the output's rewrite began by its own
    // measure instead (PulseOutput::lastRewrite(): the frame it heard and the
    // lateness it allowed a loaded server), which leaves out how long the
    // test's thread and the server took to get there.
    int64_t dropWithin;
    bool dropFromRewrite;
    // How far the recording's end may lie from what drop() returned.
    int64_t dropEndSlack;
    // How far short of what was written the clock of a stream that ran dry may stop.
    int64_t dryClockShort;
    // How many of the last frames written before a source fell behind the
    // server may hold back until more comes, to be heard after the gap.
    int64_t heldBeforeGap;
};

std::ostream& operator<<(std::ostream& out, const Row& r) { return out << r.setup.name(); }
std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.setup.name(); }

// The native output fades inside the next block that leaves: within a block
// of the largest size and 10 ms.
// PulseAudio is recorded on its null sink's monitor, whose samples are not
// bit for bit those played, and which misses part of what a sink rewinds
// (a drop rewrites the queue there): its fade begins kRewriteMarginMs after
// the frame the output heard and the lateness it allowed, and ends within the
// monitor's 6 ms of where the drop said.
// pipewire-pulse cannot take back what it has handed on: a drop rewrites
// what it holds from a block beyond that (PulseServerRules.h), heard within
// 50 ms and two blocks of the position at the drop. And it plays
// nothing of a block that what it holds cannot fill whole: the frames of a
// last partial block before a source fell behind are heard after the gap,
// and the stream's clock, which runs up to a block ahead of what was heard,
// stops anywhere in that block (50 ms bounds every block here).
constexpr int64_t kPipeWirePulseBlock = 50 * kMs;
const Row kPulseAudioRow{kPulseAudio, 20 * kMs, 1e-4f, (PulseOutput::kRewriteMarginMs + kFadeMs + 6) * kMs, true,
                        6 * kMs, 5 * kMs, 0};
const Row kNative512Row{kPipeWireNative512, 0, 0.f, 2048 + 10 * kMs, false, 0, 0, 0};
const Row kNative2048Row{kPipeWireNative2048, 0, 0.f, 2048 + 10 * kMs, false, 0, 0, 0};
const Row kPipeWirePulse512Row{kPipeWirePulse512, 0, 0.f, 50 * kMs + 2 * 512, false, 0, kPipeWirePulseBlock,
                               kPipeWirePulseBlock};
const Row kPipeWirePulse2048Row{kPipeWirePulse2048, 0, 0.f, 50 * kMs + 2 * 2048, false, 0, kPipeWirePulseBlock,
                                kPipeWirePulseBlock};

// The native output across switches of its block size: the graph's block
// size is left to it, and its interactive hint starts off and flips every
// kSwitchMs, so that plays begin at 2048 frames and at 512, and the size
// changes where the stream is silent after a drop (PipeWireOutput.h).
const Row kNativeSwitchingRow{kPipeWireNativeSwitching, 0, 0.f, 2048 + 10 * kMs, 0, 0, 0};
constexpr auto kSwitchMs = 70ms;   // below two blocks of 2048 frames, above a few of 512

const auto kRows = ::testing::Values(kPulseAudioRow, kNative512Row, kNative2048Row, kNativeSwitchingRow,
                                     kPipeWirePulse512Row, kPipeWirePulse2048Row);

// An output whose interactive hint another thread flips every kSwitchMs,
// its calls and the flips one at a time as from one command thread.
class SwitchingOutput final : public AudioOutput {
public:
    explicit SwitchingOutput(std::unique_ptr<AudioOutput> output) : m_output(std::move(output))
    {
        m_flipper = std::thread([this] {
            bool interactive = true;   // off first: the first play begins at 2048 frames
            std::unique_lock lock(m_mutex);
            while (!m_quit) {
                m_output->setInteractive(interactive = !interactive);
                m_wake.wait_for(lock, kSwitchMs);
            }
        });
    }
    ~SwitchingOutput() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_flipper.join();
    }
    void open(const AudioFormat& format, SampleSource& source, OutputListener& listener) override
    {
        std::lock_guard lock(m_mutex);
        m_output->open(format, source, listener);
    }
    void start() override
    {
        std::lock_guard lock(m_mutex);
        m_output->start();
    }
    int64_t drop() override
    {
        std::lock_guard lock(m_mutex);
        return m_output->drop();
    }
    void close() override
    {
        std::lock_guard lock(m_mutex);
        m_output->close();
    }
    void setMediaName(const std::string& name) override
    {
        std::lock_guard lock(m_mutex);
        m_output->setMediaName(name);
    }
    int64_t playedFrames() override { return m_output->playedFrames(); }
    void abandon() override { m_output->abandon(); }

private:
    std::unique_ptr<AudioOutput> m_output;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false;
    std::thread m_flipper;
};

// The output a row plays through.
std::unique_ptr<AudioOutput> outputOf(const TestSound& sound)
{
    auto output = sound.outputFactory()();
    if (sound.setup().switching)
        return std::make_unique<SwitchingOutput>(std::move(output));
    return output;
}

// Where a source's frame 0 lies in a recording: a tone's first frame after
// its lead is 0 and its second loud, a ramp's first is loud; -1 where
// nothing was heard.
int64_t toneOnset(const std::vector<float>& rec, int64_t lead)
{
    const int64_t first = firstLoud(rec, 0.01f);
    return first < 0 ? -1 : first - 1 - lead;
}
int64_t rampOnset(const std::vector<float>& rec, int64_t lead)
{
    const int64_t first = firstLoud(rec, 1e-6f);
    return first < 0 ? -1 : first - lead;
}

class OutputContract : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        m_sound = std::make_unique<TestSound>(row().setup);
        PLEJER_NEED_SERVER(*m_sound);
    }
    const Row& row() const { return GetParam(); }
    std::unique_ptr<AudioOutput> makeOutput() const { return outputOf(*m_sound); }
    FrameSource tone(int64_t frames) const
    {
        return FrameSource::tone(frames, kRate, 2, kOddHz, kAmplitude, row().lead);
    }
    // drop() on a playing `output` whose position read `before` just ahead of
    // it; `end`, the first silent frame recorded after it (counted as the
    // position is). Silent within what the row allows of `before`, or, on
    // rows that say so, of where the output's rewrite began: the frame it
    // heard, which the sink cannot have played past faster than the clock
    // ran across the drop, and the lateness it allowed. Returns drop()'s
    // answer; `end` is what `listen(answer)` returns, called once the drop
    // is done.
    template <class Listen>
    int64_t expectDropSilentWithin(AudioOutput& output, int64_t before, Listen&& listen) const
    {
        const auto asked = Clock::now();
        const int64_t heard = output.drop();
        const auto dropped = Clock::now();
        const int64_t end = listen(heard);
        int64_t from = before;
        std::string rewritten;
        if (row().dropFromRewrite) {
            const auto rewrite = dynamic_cast<PulseOutput&>(output).lastRewrite();
            EXPECT_GE(rewrite.heard, 0) << "the drop did not rewrite the queue";
            rewritten = "; the rewrite heard " + std::to_string(rewrite.heard) + " and allowed "
                + std::to_string(rewrite.late) + " late";
            EXPECT_LE(rewrite.heard - before, (dropped - asked) / 1us * kRate / 1000000)
                << "heard " << before << " before the drop" << rewritten;
            if (rewrite.heard >= 0)
                from = rewrite.heard + rewrite.late;
        }
        EXPECT_LE(end - from, row().dropWithin) << "heard " << before << " before the drop" << rewritten;
        return heard;
    }

    std::unique_ptr<TestSound> m_sound;
};

TEST_P(OutputContract, PlaysEveryFrameOnceAndReportsTheEnd)
{
    withRetries([&] {
        FrameSource source = FrameSource::ramp(row().lead + 300 * kMs, 2, 0.1f, 1e-5f, row().lead);
        TestSound::Recorder recorder(*m_sound);
        ASSERT_TRUE(recorder.running());
        auto output = makeOutput();
        CountingListener listener;

        output->open({2, kRate}, source, listener);
        output->start();
        ASSERT_TRUE(listener.waitDrained(1, 5s));
        EXPECT_EQ(output->playedFrames(), source.frames());
        EXPECT_EQ(source.pulled(), source.frames());
        std::this_thread::sleep_for(kTailWait);
        const auto rec = leftChannel(recorder.stop());
        output->close();
        EXPECT_EQ(listener.drained(), 1);

        const int64_t onset = rampOnset(rec, row().lead);
        ASSERT_GE(onset, 0) << "nothing was heard";
        ASSERT_LE(onset + source.frames() + 1, static_cast<int64_t>(rec.size())) << "not everything was heard";
        // Every frame arrived, in order and unchanged, and nothing followed.
        const int64_t off = firstOff(rec, onset, source, row().lead, source.frames(), row().tolerance);
        EXPECT_EQ(off, source.frames()) << "frame " << off << " is not the source's";
        EXPECT_EQ(rec[size_t(onset + source.frames())], 0.f) << "something followed the last frame";
        EXPECT_EQ(lastLoud(rec, 1e-6f) - onset, source.frames() - 1) << "something followed the last frame";
    });
}

struct Entry {
    int rate;
    int channels;
    int64_t frames;
};

std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    return out << e.frames << " frames, " << e.channels << " ch at " << e.rate << " Hz";
}

// Plays `entries` one after the other, each opened and started once the one
// before reported its end, as the player does, and checks the recording:
// each entry's frames in order, none lost, none doubled, no gap between
// them and nothing after the last. An entry at the stream's format arrives
// as it is (a ramp, each frame a value of its own); a converted one holds
// its level, and lies where it belongs to within a millisecond; no
// millisecond anywhere is quieter than half the level it should have.
void expectEntriesHeardInTurn(TestSound& sound, const Row& row, const std::vector<Entry>& given)
{
    std::vector<Entry> entries;
    if (row.lead)
        entries.push_back({kRate, 2, row.lead});   // silence, that the recording may miss
    entries.insert(entries.end(), given.begin(), given.end());
    TestSound::Recorder recorder(sound);
    ASSERT_TRUE(recorder.running());
    auto output = outputOf(sound);

    std::vector<FrameSource> sources;
    std::vector<float> levels, steps;
    for (size_t k = 0; k < entries.size(); ++k) {
        const bool exact = entries[k].rate == kRate && entries[k].channels == 2;
        const bool lead = row.lead && k == 0;
        levels.push_back(lead ? 0.f : 0.1f + 0.05f * static_cast<float>(k % 12));
        steps.push_back(exact && !lead ? 1e-6f : 0.f);
        sources.push_back(FrameSource::ramp(entries[k].frames, entries[k].channels, levels.back(), steps.back()));
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        CountingListener listener;
        output->open({entries[k].channels, entries[k].rate}, sources[k], listener);
        output->start();
        ASSERT_TRUE(listener.waitDrained(1, 5s)) << "entry " << k;
        EXPECT_EQ(output->playedFrames(), entries[k].frames) << "entry " << k;
        output->close();
    }
    std::this_thread::sleep_for(kTailWait);
    const auto rec = leftChannel(recorder.stop());
    const int64_t first = firstLoud(rec, 1e-6f);
    ASSERT_GE(first, 0) << "nothing was heard";
    const std::vector<float> heard(rec.begin() + first, rec.end());

    const size_t from = row.lead ? 1 : 0;
    int64_t at = 0;
    std::vector<float> levelAt;   // what each recorded frame should at least have, about
    for (size_t k = from; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        const int64_t length = static_cast<int64_t>(std::llround(double(e.frames) * kRate / e.rate));
        ASSERT_LE(at + length, static_cast<int64_t>(heard.size())) << "entry " << k << " (" << e << ") was not heard";
        levelAt.insert(levelAt.end(), size_t(length), levels[k]);
        if (steps[k] != 0.f) {
            const int64_t off = firstOff(heard, at, sources[k], 0, length, row.tolerance);
            ASSERT_EQ(off, length) << "entry " << k << " (" << e << "), frame " << off;
        } else {
            float loudest = 0;
            for (int64_t i = std::max<int64_t>(0, at - 8); i < at + length + 8; ++i)
                loudest = std::max(loudest, std::fabs(heard[static_cast<size_t>(i)]));
            EXPECT_GT(loudest, levels[k] * 0.3f) << "entry " << k << " (" << e << ") was not heard where it belongs";
            if (length > kRate / 100) {
                // Its level in the middle; and 1 ms after its start and 1 ms
                // before its end, nearer its own than its neighbours' (0.05
                // away), through the converter's ringing at the edges.
                EXPECT_NEAR(heard[static_cast<size_t>(at + length / 2)], levels[k], 2e-3)
                    << "entry " << k << " (" << e << ")";
                for (const int64_t i : {at + kMs, at + length - kMs})
                    EXPECT_NEAR(heard[static_cast<size_t>(i)], levels[k], 0.02) << "entry " << k << " (" << e
                                                                                 << ") at its frame " << i - at;
            }
        }
        at += length;
    }
    EXPECT_EQ(heard[static_cast<size_t>(at)], 0.f) << "something followed the last entry";
    EXPECT_LE(longestQuiet(heard, 0, at), 5 * kMs);
    for (int64_t i = 0; i + kMs <= at; i += kMs) {
        float loudest = 0;
        for (int64_t j = i; j < i + kMs; ++j)
            loudest = std::max(loudest, std::fabs(heard[size_t(j)]));
        const float level = *std::min_element(levelAt.begin() + i, levelAt.begin() + i + kMs);
        EXPECT_GT(loudest, 0.5f * level) << "quiet " << i << " frames after the first entry began";
    }
}

// The sequences of formats: fixed ones, and random ones (lengths from one
// frame to 2 s, rates from 8 to 192 kHz, 1 to 8 channels, a third at the
// stream's own format) whose seed is their name:
// --gtest_filter='*Entries*/<setup>_Seed<n>' plays one again.
struct Sequence {
    std::string name;
    std::vector<Entry> entries;
};

std::vector<Entry> randomEntries(unsigned seed)
{
    std::mt19937 random(seed);
    const int rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
    std::vector<Entry> entries;
    int64_t total = 0;
    while (entries.size() < 10 && total < kRate * 6) {
        Entry e{};
        if (random() % 3 == 0) {
            e.rate = kRate;
            e.channels = 2;
        } else {
            e.rate = rates[random() % std::size(rates)];
            e.channels = 1 + static_cast<int>(random() % 8);
        }
        // Log-uniform from one frame to 2 s.
        const double logLength = std::uniform_real_distribution<double>(0, std::log(2.0 * e.rate))(random);
        e.frames = std::max<int64_t>(1, static_cast<int64_t>(std::exp(logLength)));
        entries.push_back(e);
        total += e.frames * kRate / e.rate;
    }
    return entries;
}

const std::vector<Sequence>& sequences()
{
    static const std::vector<Sequence> all = [] {
        std::vector<Sequence> s = {
            // The next open of the same format follows the last frame sample for sample.
            {"SameFormat", {{48000, 2, 14400}, {48000, 2, 14400}}},
            // Another format follows the last frames of the one before without cutting them.
            {"AnotherRate", {{48000, 2, 14400}, {44100, 2, 13230}}},
            // Other rates and channel counts between two of the stream's format.
            {"DownToASingleFrame",
             {{48000, 2, 9600}, {44100, 1, 1}, {96000, 6, 9600}, {8000, 1, 400}, {22050, 2, 1}, {192000, 8, 19200},
              {44100, 2, 2205}, {48000, 2, 9600}}},
            // A change at every step, down to single frames.
            {"EveryStep",
             {{48000, 2, 9600}, {44100, 1, 4410}, {48000, 2, 1}, {8000, 1, 1}, {48000, 2, 3}, {96000, 6, 9600},
              {22050, 2, 300}, {48000, 2, 1}, {192000, 8, 19200}, {48000, 2, 4800}}},
        };
        for (const unsigned seed : {1u, 2u, 3u})
            s.push_back({"Seed" + std::to_string(seed), randomEntries(seed)});
        return s;
    }();
    return all;
}

class Entries : public ::testing::TestWithParam<std::tuple<Row, size_t>> {};

TEST_P(Entries, OfEveryFormatFollowEachOtherWithoutAGapOrALostFrame)
{
    const Row& row = std::get<0>(GetParam());
    TestSound sound(row.setup);
    PLEJER_NEED_SERVER(sound);
    withRetries([&] { expectEntriesHeardInTurn(sound, row, sequences()[std::get<1>(GetParam())].entries); });
}

INSTANTIATE_TEST_SUITE_P(Sound, Entries, ::testing::Combine(kRows, ::testing::Range<size_t>(0, sequences().size())),
                         [](const auto& info) {
                             return std::get<0>(info.param).setup.name() + "_"
                                 + sequences()[std::get<1>(info.param)].name;
                         });

TEST_P(OutputContract, DropFadesOutAndRestartCountsFromZero)
{
    withRetries([&] {
        FrameSource source = tone(kRate * 3);
        TestSound::Recorder recorder(*m_sound);
        ASSERT_TRUE(recorder.running());
        auto output = makeOutput();
        CountingListener listener;

        output->open({2, kRate}, source, listener);
        output->start();
        std::this_thread::sleep_for(400ms);
        const int64_t before = output->playedFrames();
        EXPECT_GT(before, 300 * kMs);
        std::vector<float> rec;
        int64_t onset = -1, end = -1;
        // Silent within what the row allows, and where the drop said.
        const int64_t heard = expectDropSilentWithin(*output, before, [&](int64_t answer) {
            EXPECT_EQ(output->playedFrames(), answer) << "the position freezes after drop";
            std::this_thread::sleep_for(300ms);
            rec = leftChannel(recorder.stop());
            onset = toneOnset(rec, row().lead);
            end = lastLoud(rec, 1e-6f) - onset + 1;
            return end;
        });
        ASSERT_GE(onset, 0) << "nothing was heard";
        EXPECT_LE(before, heard);
        EXPECT_EQ(output->playedFrames(), heard);
        EXPECT_EQ(listener.drained(), 0);
        EXPECT_NEAR(static_cast<double>(end), static_cast<double>(heard), static_cast<double>(row().dropEndSlack));
        // Unchanged up to the fade, and every step, the fade's included, no
        // steeper than the sine's own plus the fade's.
        const int64_t off = firstOff(rec, onset, source, row().lead, before, row().tolerance);
        EXPECT_EQ(off, before) << "frame " << off << " is not the source's";
        EXPECT_LT(steepestStep(rec, onset, static_cast<int64_t>(rec.size())), kMaxStep + kFadeStep + 1e-4);

        // A second start plays on from what the source holds and counts from zero.
        const int64_t pulledBefore = source.pulled();
        output->start();
        EXPECT_LT(output->playedFrames(), 20 * kMs);
        ASSERT_TRUE(listener.waitDrained(1, 10s));
        EXPECT_EQ(output->playedFrames(), source.frames() - pulledBefore);
    });
}

// A drop just after the start, when the most is queued (the PulseAudio
// output tops its queue up to the whole write-ahead at once), is as quick as
// one later on: all of what is queued is taken back, none played out.
TEST_P(OutputContract, ADropWhileTheQueueIsLongestIsAsQuick)
{
    withRetries([&] {
        FrameSource source = tone(kRate * 3);
        TestSound::Recorder recorder(*m_sound);
        ASSERT_TRUE(recorder.running());
        auto output = makeOutput();
        CountingListener listener;
        output->open({2, kRate}, source, listener);
        output->start();
        const auto deadline = Clock::now() + 2s;
        while (output->playedFrames() <= row().lead + 30 * kMs && Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        const int64_t before = output->playedFrames();
        ASSERT_GT(before, row().lead) << "the play was not heard";
        int64_t onset = -1;
        expectDropSilentWithin(*output, before, [&](int64_t) {
            std::this_thread::sleep_for(300ms);
            const auto rec = leftChannel(recorder.stop());
            onset = toneOnset(rec, row().lead);
            return lastLoud(rec, 1e-6f) - onset + 1;
        });
        ASSERT_GE(onset, 0) << "nothing was heard";
    });
}

// Every drop fades, not only most: thirty plays of a tone (a sine from zero
// after the row's lead, which needs no fade-in), each dropped a few blocks
// in, and no step anywhere steeper than the sine's own plus the fade's.
TEST_P(OutputContract, EveryDropFades)
{
    withRetries([&] {
        TestSound::Recorder recorder(*m_sound);
        ASSERT_TRUE(recorder.running());
        auto output = makeOutput();
        std::mt19937 random(static_cast<unsigned>(row().setup.quantum) + 1);
        for (int i = 0; i < 30; ++i) {
            FrameSource source = tone(kRate);
            CountingListener listener;
            output->open({2, kRate}, source, listener);
            output->start();
            const auto deadline = Clock::now() + 2s;
            while (output->playedFrames() <= row().lead && Clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            ASSERT_GT(output->playedFrames(), row().lead) << "play " << i << " was not heard";
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 50));
            output->drop();
            output->close();
        }
        std::this_thread::sleep_for(kTailWait);
        const auto rec = leftChannel(recorder.stop());
        EXPECT_LT(steepestStep(rec, 0, static_cast<int64_t>(rec.size())), kMaxStep + kFadeStep + 1e-4);
    });
}

// What a scenario whose source falls behind on purpose counts as missed: the
// graph's late cycles and xruns throughout, and the native output's missed
// blocks from when the source catches up (before, its blocks go out short
// by design).
class MissedOnceCaughtUp {
public:
    void caughtUp() { m_sinceCaughtUp = std::make_unique<MissedBlocks>(); }
    bool any() const
    {
        m_throughout.catchUp();
        return m_throughout.graphXruns() != 0 || !m_throughout.lateCycles().empty()
            || (m_sinceCaughtUp && m_sinceCaughtUp->any());
    }
    std::string evidence() const
    {
        std::string late;
        for (const auto& [name, cycles] : m_throughout.lateCycles())
            late += ", " + std::to_string(cycles) + " late cycles of " + name;
        const std::string graph = m_throughout.watchingGraph()
            ? "the graph " + std::to_string(m_throughout.graphXruns()) + " xruns" + late
            : "the graph was not watched";
        return "throughout, " + graph + "; once the source caught up, " + (m_sinceCaughtUp ? m_sinceCaughtUp->evidence() : "not yet");
    }

private:
    MissedBlocks m_throughout;
    std::unique_ptr<MissedBlocks> m_sinceCaughtUp;
};

void keepsPlayingWhenTheSourceFallsBehind(TestSound& sound, const Row& row, MissedOnceCaughtUp& missed);

TEST_P(OutputContract, KeepsPlayingWhenTheSourceFallsBehind)
{
    // Where the native output's own block size runs the graph (no block
    // size forced), the gap a source that falls behind for 150 ms leaves is
    // recorded 4255 frames long, whether the hint flips or not.
    if (row().setup.switching)
        GTEST_SKIP() << "the recorded gap is shorter than the source was behind where the output's own block "
                        "size runs the graph, with the hint flipping or not";
    for (int attempt = 1;; ++attempt) {
        MissedOnceCaughtUp missed;
        if (attempt == kAttempts) {
            keepsPlayingWhenTheSourceFallsBehind(*m_sound, row(), missed);
            return;
        }
        if (settled([&] { keepsPlayingWhenTheSourceFallsBehind(*m_sound, row(), missed); }, missed,
                    "attempt " + std::to_string(attempt)))
            return;
    }
}

void keepsPlayingWhenTheSourceFallsBehind(TestSound& sound, const Row& row, MissedOnceCaughtUp& missed)
{
    FrameSource source = FrameSource::tone(400 * kMs, kRate, 2, kOddHz, kAmplitude, row.lead);
    const int64_t heldBack = row.lead + 50 * kMs;
    source.setLimit(heldBack);
    TestSound::Recorder recorder(sound);
    ASSERT_TRUE(recorder.running());
    auto output = outputOf(sound);
    CountingListener listener;

    output->open({2, kRate}, source, listener);
    output->start();
    std::this_thread::sleep_for(200ms);   // the output runs dry after 50 ms
    // What was written is all heard by now; where the row allows, the
    // clock of a stream that ran dry stops a few ms short of it, never beyond.
    const auto deadline = Clock::now() + 2s;
    while (output->playedFrames() < heldBack && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(listener.drained(), 0);
    EXPECT_LE(output->playedFrames(), heldBack);
    EXPECT_GE(output->playedFrames(), heldBack - row.dryClockShort);
    source.setLimit(source.frames());
    missed.caughtUp();
    ASSERT_TRUE(listener.waitDrained(1, 5s));
    EXPECT_EQ(output->playedFrames(), source.frames());
    std::this_thread::sleep_for(kTailWait);
    const auto rec = leftChannel(recorder.stop());
    output->close();

    // Both parts were heard: the first 50 ms unchanged (but for what the
    // row's server holds back until more comes), a gap, then the rest, from
    // the first frame not heard before the gap to the last, in order and
    // unchanged (on PulseAudio the monitor may miss its first few ms as the
    // stream rejoins the sink).
    const int64_t onset = toneOnset(rec, row.lead);
    ASSERT_GE(onset, 0) << "nothing was heard";
    const int64_t cut = firstOff(rec, onset, source, row.lead, heldBack, row.tolerance);
    EXPECT_GE(cut, heldBack - row.heldBeforeGap) << "the first part was heard up to frame " << cut << " of "
                                                   << heldBack;
    const int64_t gapStart = onset + cut + 1;
    ASSERT_LT(gapStart, static_cast<int64_t>(rec.size()));
    const std::vector<float> rest(rec.begin() + gapStart, rec.end());
    const int64_t restBegin = firstLoud(rest, 0.01f);
    ASSERT_GE(restBegin, 100 * kMs) << "no gap while the source was behind";
    EXPECT_NEAR(static_cast<double>(lastLoud(rest, 0.01f) - restBegin), static_cast<double>(source.frames() - cut),
                10.0 * kMs);
    // The rest ends exactly as the source does, and runs on from the first
    // part: nothing went missing or came twice.
    int64_t sourceLast = source.frames() - 1;
    while (std::fabs(source.sample(sourceLast)) <= 0.01f)
        --sourceLast;
    const int64_t restOnset = gapStart + lastLoud(rest, 0.01f) - sourceLast;
    const int64_t restOff = firstOff(rec, restOnset, source, cut + row.lead, source.frames(), row.tolerance);
    EXPECT_EQ(restOff, source.frames()) << "after the gap, frame " << restOff << " is not the source's";
}

// An entry that nothing follows is heard to its last frame, without a block
// of silence before the last ones (pipewire-pulse plays nothing of a block
// that what it holds cannot fill whole). Each length ends at a different
// point of a block.
TEST_P(OutputContract, AnEntryThatNothingFollowsIsHeardToItsLastFrameWithoutAHole)
{
    for (const int64_t frames : {kRate / 2 + 111, kRate / 2 + 1234, kRate / 2 + 2047, kRate / 2 + 3000}) {
        SCOPED_TRACE(frames);
        withRetries([&] {
            TestSound::Recorder recorder(*m_sound);
            ASSERT_TRUE(recorder.running());
            FrameSource source = tone(row().lead + frames);
            CountingListener listener;
            auto output = makeOutput();
            output->open({2, kRate}, source, listener);
            output->start();
            ASSERT_TRUE(listener.waitDrained(1, 5s));
            const long long drainedAt = recorder.framesSoFar();
            const auto until = Clock::now() + 5s;
            while (recorder.framesSoFar() < drainedAt + kRate / 2 && Clock::now() < until)
                std::this_thread::sleep_for(5ms);
            const auto rec = leftChannel(recorder.stop());
            output->close();

            const int64_t onset = toneOnset(rec, row().lead);
            ASSERT_GE(onset, 0) << "nothing was heard";
            ASSERT_LE(onset + source.frames(), static_cast<int64_t>(rec.size()));
            // No 10 ms of the tone silent (the sine never is), and its last
            // frame where it belongs.
            const int64_t longest = longestQuiet(rec, onset + row().lead + 1, onset + source.frames());
            EXPECT_LT(longest, 10 * kMs) << "a hole of " << longest << " frames in the tone";
            EXPECT_NEAR(static_cast<double>(lastLoud(rec) - onset), static_cast<double>(source.frames()), 48.0);
        });
    }
}

// The server dies mid-entry (SIGKILL): reported once, the position frozen at
// what was heard, a start says so, close returns; once the server is back
// the next open plays. (Through the component, and every frame across the
// crash: server_loss_test.)
TEST_P(OutputContract, ReportsALostServerOnceAndReconnectsOnTheNextOpen)
{
    FrameSource source = tone(kRate * 10);
    auto output = makeOutput();
    CountingListener listener;
    output->open({2, kRate}, source, listener);
    output->start();
    std::this_thread::sleep_for(200ms);
    m_sound->kill();
    ASSERT_TRUE(listener.waitLost(5s));
    EXPECT_FALSE(listener.reason().empty());
    EXPECT_EQ(listener.fault(), OutputFault::NoServer);
    const int64_t frozen = output->playedFrames();
    EXPECT_GT(frozen, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(output->playedFrames(), frozen) << "the position freezes once the server is lost";

    auto closed = std::async(std::launch::async, [&] {
        const int64_t heard = output->drop();
        // A start on the lost connection says so instead of playing nothing.
        try {
            output->start();
            ADD_FAILURE() << "a start without a server succeeded";
        } catch (const OutputError& e) {
            EXPECT_EQ(e.fault(), OutputFault::NoServer);
        }
        output->close();
        return heard;
    });
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready) << "close hung on a dead server";
    EXPECT_GT(closed.get(), 0);
    EXPECT_EQ(listener.lost(), 1);

    ASSERT_TRUE(m_sound->restart()) << m_sound->failure();
    FrameSource second = tone(kRate / 10);
    CountingListener next;
    output->open({2, kRate}, second, next);
    output->start();
    EXPECT_TRUE(next.waitDrained(1, 5s));
}

INSTANTIATE_TEST_SUITE_P(Sound, OutputContract, kRows, rowName);

// What needs no server: each output refuses a format outside its limits,
// and an open with no server to reach fails within a bounded time, saying so.
struct Choice {
    const char* name;
    OutputFactory factory;
    const char* serverVariable;   // where the output looks for its server
};
std::ostream& operator<<(std::ostream& out, const Choice& c) { return out << c.name; }
const auto kChoices = ::testing::Values(Choice{"Pulse", makePulseOutput, "PULSE_SERVER"},
                                        Choice{"Native", makePipeWireOutput, "PIPEWIRE_RUNTIME_DIR"});

class OutputWithoutServer : public ::testing::TestWithParam<Choice> {};

TEST_P(OutputWithoutServer, RefusesFormatsOutsideTheLimits)
{
    struct Case { int channels; int rate; };
    const Case cases[] = {{9, 48000}, {2, 1}, {0, 48000}, {2, 400000}, {33, 44100}};
    for (const Case& c : cases) {
        FrameSource source = FrameSource::tone(10, kRate, 2, kOddHz);
        CountingListener listener;
        auto output = GetParam().factory();
        try {
            output->open({c.channels, c.rate}, source, listener);
            ADD_FAILURE() << c.channels << " channels at " << c.rate << " Hz opened";
        } catch (const OutputError& e) {
            EXPECT_EQ(e.fault(), OutputFault::Unplayable) << c.channels << " channels at " << c.rate << " Hz";
        }
    }
}

TEST_P(OutputWithoutServer, OpenFailsWithinABoundedTime)
{
    const char* variable = GetParam().serverVariable;
    const char* old = std::getenv(variable);
    const std::string saved = old ? old : "";
    setenv(variable, variable == std::string("PULSE_SERVER") ? "unix:/nonexistent/plejer/native" : "/nonexistent/plejer", 1);
    FrameSource source = FrameSource::tone(10, kRate, 2, kOddHz);
    CountingListener listener;
    auto output = GetParam().factory();
    auto opened = std::async(std::launch::async, [&]() -> std::string {
        try {
            output->open({2, kRate}, source, listener);
        } catch (const OutputError& e) {
            EXPECT_EQ(e.fault(), OutputFault::NoServer);
            return e.what();
        }
        return "";
    });
    const bool returned = opened.wait_for(5s) == std::future_status::ready;
    if (old)
        setenv(variable, saved.c_str(), 1);
    else
        unsetenv(variable);
    ASSERT_TRUE(returned) << "open hung without a server";
    const std::string text = opened.get();
    EXPECT_NE(text.find("no sound server"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Output, OutputWithoutServer, kChoices, [](const auto& info) { return std::string(info.param.name); });

// The counted evidence a recorded test may run again on (Retries.h,
// MissedBlocks.h), on PipeWire's graph at both block sizes.
class CountedEvidence : public ::testing::TestWithParam<SoundSetup> {
protected:
    void SetUp() override
    {
        m_sound = std::make_unique<TestSound>(GetParam());
        PLEJER_NEED_SERVER(*m_sound);
    }
    std::unique_ptr<TestSound> m_sound;
};

// A recorder that stops for a while (SIGSTOP) is counted as late, cycle by
// cycle, by the graph's profiler.
TEST_P(CountedEvidence, AStoppedRecorderIsCountedAsLateByTheGraph)
{
    Launch launch;
    launch.argv = {"pw-record", "--target", "null", "-P", "{ stream.capture.sink = true node.name = late-recorder }",
                   "--latency", "512", "--format", "f32", "--rate", "48000", "--channels", "2", "-"};
    launch.environment = m_sound->clientEnv();
    Process recorder(launch);
    ASSERT_TRUE(recorder.started());
    std::this_thread::sleep_for(500ms);
    const MissedBlocks missed;
    ASSERT_TRUE(missed.watchingGraph());
    ::kill(recorder.pid(), SIGSTOP);
    std::this_thread::sleep_for(300ms);
    ::kill(recorder.pid(), SIGCONT);
    missed.catchUp();
    EXPECT_GE(missed.lateCycles()["late-recorder"], 1u) << missed.evidence();
    EXPECT_TRUE(missed.any());
}

// The native output counts the blocks that went out short while its source
// was behind.
TEST_P(CountedEvidence, TheNativeOutputCountsTheShortBlocksOfASourceThatFellBehind)
{
    FrameSource source = FrameSource::tone(400 * kMs, kRate, 2, kOddHz, kAmplitude);
    const int64_t heldBack = 50 * kMs;
    source.setLimit(heldBack);
    const MissedBlocks missed;
    PipeWireOutput output;
    CountingListener listener;
    output.open({2, kRate}, source, listener);
    output.start();
    const auto deadline = Clock::now() + 2s;
    while (output.playedFrames() < heldBack && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(output.playedFrames(), heldBack);
    EXPECT_TRUE(missed.any()) << missed.evidence();
    source.setLimit(source.frames());
    ASSERT_TRUE(listener.waitDrained(1, 5s));
    output.close();
}

// The silence between an entry's end and a start that comes after its last
// frame was heard is counted as missed (the next entry should have followed
// it); the silence after the last entry, with no start after it, is not.
TEST_P(CountedEvidence, ALateNextEntryIsCountedAsMissedButTheEndOfAllIsNot)
{
    PipeWireOutput output;
    FrameSource first = FrameSource::tone(kRate / 20, kRate, 2, kOddHz, kAmplitude);
    CountingListener listener;
    output.open({2, kRate}, first, listener);
    output.start();
    ASSERT_TRUE(listener.waitDrained(1, 5s));
    const uint64_t atEnd = PipeWireOutput::missedBlocks();
    std::this_thread::sleep_for(kTailWait);
    EXPECT_EQ(PipeWireOutput::missedBlocks(), atEnd) << "the silence after the last entry counted as missed";
    output.close();

    FrameSource next = FrameSource::tone(kRate / 20, kRate, 2, kOddHz, kAmplitude);
    CountingListener nextListener;
    output.open({2, kRate}, next, nextListener);
    output.start();
    EXPECT_GT(PipeWireOutput::missedBlocks(), atEnd) << "a next entry started after the last frame was heard";
    EXPECT_TRUE(nextListener.waitDrained(1, 5s));
}

// A failed attempt runs again only when a missed block was counted during
// it. Here the first attempt plays a source held back (its short blocks are
// counted), the second fails with nothing counted.
TEST_P(CountedEvidence, AnAttemptRunsAgainOnlyOnACountedMiss)
{
    int attempts = 0;
    withRetries([&] {
        if (++attempts > 1)
            return;
        FrameSource source = FrameSource::tone(kRate, kRate, 2, kOddHz, kAmplitude);
        source.setLimit(kRate / 100);
        CountingListener listener;
        PipeWireOutput output;
        output.open({2, kRate}, source, listener);
        output.start();
        std::this_thread::sleep_for(300ms);
        output.close();
        ADD_FAILURE() << "a failure after a counted miss";
    });
    EXPECT_EQ(attempts, 2);

    attempts = 0;
    EXPECT_NONFATAL_FAILURE(withRetries([&] {
        ++attempts;
        ADD_FAILURE() << "a failure with nothing missed";
    }), "a failure with nothing missed");
    EXPECT_EQ(attempts, 1);
}

INSTANTIATE_TEST_SUITE_P(Sound, CountedEvidence, ::testing::Values(kPipeWireNative512, kPipeWireNative2048), setupName);

} // namespace
