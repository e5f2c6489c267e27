// PipeWire's native output against a private PipeWire with a null sink,
// recorded with pw-record on the graph's own clock, once with the block size
// left to the player and once forced to 2048 frames.

#include "platform/media/output/OutputChoice.h"
#include "platform/media/output/PipeWireOutput.h"
#include "tests/support/OutputProbes.h"
#include "tests/support/PipeWireServer.h"
#include "tests/support/MissedBlocks.h"
#include "tests/support/Process.h"
#include "tests/support/Retries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr int kRate = PipeWireOutput::kStreamRate;
constexpr float kAmplitude = 0.5f;
constexpr double kToneHz = 440.0;
constexpr double kMaxStep = 2 * M_PI * kToneHz / kRate * kAmplitude; // the sine's own steepest step
// What the graph may still hold when the end is reported, and the recorder's
// own delay, with room for a loaded machine.
constexpr auto kTailWait = 400ms;

// The recording from the first frame louder than `threshold` on.
std::vector<float> fromOnset(const std::vector<float>& rec, float threshold = 1e-6f)
{
    const int64_t first = firstLoud(rec, threshold);
    return first < 0 ? std::vector<float>{} : std::vector<float>(rec.begin() + first, rec.end());
}

class PipeWireOutputTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!PipeWireServer::installed())
            GTEST_SKIP() << "PipeWire is not installed";
        m_server = std::make_unique<PipeWireServer>(GetParam());
        ASSERT_TRUE(m_server->available()) << m_server->skipReason();
        m_output = std::make_unique<PipeWireOutput>();
    }

    std::unique_ptr<PipeWireServer> m_server;
    std::unique_ptr<PipeWireOutput> m_output;
    CountingListener m_listener;
};

// A ramp that tells every frame apart: frame i of `frames` is base + step*i.
FrameSource ramp(int64_t frames, int rate, int channels, float base, float step)
{
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i * channels + c)] = base + step * static_cast<float>(i);
    (void)rate;
    return FrameSource(std::move(s), channels);
}

TEST_P(PipeWireOutputTest, PlaysEveryFrameOnceAndReportsTheEnd)
{
    withRetries([&] {
        FrameSource source = ramp(kRate * 300 / 1000, kRate, 2, 0.1f, 1e-5f);
        PipeWireServer::Recorder recorder(*m_server);
        ASSERT_TRUE(recorder.running());
        PipeWireOutput output;
        CountingListener listener;

        output.open({2, kRate}, source, listener);
        output.start();
        ASSERT_TRUE(listener.waitDrained(1, 5s));
        EXPECT_EQ(output.playedFrames(), source.frames());
        std::this_thread::sleep_for(kTailWait);
        const auto heard = fromOnset(leftChannel(recorder.stop()));
        output.close();
        EXPECT_EQ(listener.drained(), 1);

        ASSERT_GE(static_cast<int64_t>(heard.size()), source.frames()) << "not everything was heard";
        for (int64_t i = 0; i < source.frames(); ++i)
            ASSERT_EQ(heard[static_cast<size_t>(i)], source.sample(i)) << "frame " << i;
        EXPECT_EQ(heard[static_cast<size_t>(source.frames())], 0.f) << "something followed the last frame";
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
// unchanged, each frame a value of its own; a converted one holds its level,
// and lies where it belongs to within a millisecond.
void expectEntriesHeardInTurn(PipeWireServer& server, const std::vector<Entry>& entries)
{
    PipeWireServer::Recorder recorder(server);
    ASSERT_TRUE(recorder.running());
    PipeWireOutput output;

    std::vector<FrameSource> sources;
    std::vector<float> levels, steps;
    for (size_t k = 0; k < entries.size(); ++k) {
        const bool exact = entries[k].rate == kRate && entries[k].channels == 2;
        levels.push_back(0.1f + 0.05f * static_cast<float>(k % 12));
        steps.push_back(exact ? 1e-6f : 0.f);
        sources.push_back(ramp(entries[k].frames, entries[k].rate, entries[k].channels, levels.back(), steps.back()));
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        CountingListener listener;
        output.open({entries[k].channels, entries[k].rate}, sources[k], listener);
        output.start();
        ASSERT_TRUE(listener.waitDrained(1, 5s)) << "entry " << k;
        EXPECT_EQ(output.playedFrames(), entries[k].frames) << "entry " << k;
        output.close();
    }
    std::this_thread::sleep_for(kTailWait);
    const auto heard = fromOnset(leftChannel(recorder.stop()));

    int64_t at = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        const int64_t length = static_cast<int64_t>(std::llround(double(e.frames) * kRate / e.rate));
        ASSERT_LE(at + length, static_cast<int64_t>(heard.size())) << "entry " << k << " (" << e << ") was not heard";
        if (steps[k] != 0.f) {
            for (int64_t i = 0; i < length; ++i)
                ASSERT_EQ(heard[static_cast<size_t>(at + i)], sources[k].sample(i))
                    << "entry " << k << " (" << e << "), frame " << i;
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
                for (const int64_t i : {at + kRate / 1000, at + length - kRate / 1000})
                    EXPECT_NEAR(heard[static_cast<size_t>(i)], levels[k], 0.02) << "entry " << k << " (" << e
                                                                                 << ") at its frame " << i - at;
            }
        }
        at += length;
    }
    EXPECT_EQ(heard[static_cast<size_t>(at)], 0.f) << "something followed the last entry";
    EXPECT_LE(longestQuiet(heard, 0, at), kRate * 5 / 1000);
}

// Formats chosen to change at every step, down to single frames.
TEST_P(PipeWireOutputTest, EntriesOfEveryFormatFollowWithoutAGapOrALostFrame)
{
    const std::vector<Entry> entries = {
        {48000, 2, 9600}, {44100, 1, 4410}, {48000, 2, 1}, {8000, 1, 1},  {48000, 2, 3},
        {96000, 6, 9600}, {22050, 2, 300},  {48000, 2, 1}, {192000, 8, 19200}, {48000, 2, 4800},
    };
    withRetries([&] { expectEntriesHeardInTurn(*m_server, entries); });
}

// The same, for random sequences: lengths from one frame to 2 s, rates from
// 8 to 192 kHz, 1 to 8 channels, a third at the stream's own format. A
// failure names its seed; --gtest_filter='*RandomEntries*/<seed>' plays it again.
class RandomEntries : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomEntries, AreAllHeardInTurnWithoutAGap)
{
    if (!PipeWireServer::installed())
        GTEST_SKIP() << "PipeWire is not installed";
    PipeWireServer server;
    ASSERT_TRUE(server.available()) << server.skipReason();
    std::mt19937 random(GetParam());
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
    SCOPED_TRACE("seed " + std::to_string(GetParam()));
    withRetries([&] { expectEntriesHeardInTurn(server, entries); });
}

INSTANTIATE_TEST_SUITE_P(Seed, RandomEntries, ::testing::Values(1u, 2u, 3u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_P(PipeWireOutputTest, DropFadesOutWithinABlockAndRestartCountsFromZero)
{
    withRetries([&] {
        FrameSource tone = FrameSource::tone(kRate * 3, kRate, 2, kToneHz, kAmplitude);
        PipeWireServer::Recorder recorder(*m_server);
        ASSERT_TRUE(recorder.running());
        PipeWireOutput output;
        CountingListener listener;

        output.open({2, kRate}, tone, listener);
        output.start();
        std::this_thread::sleep_for(400ms);
        const int64_t before = output.playedFrames();
        const int64_t heard = output.drop();
        EXPECT_GT(before, kRate * 300 / 1000);
        EXPECT_LE(before, heard);
        EXPECT_EQ(output.playedFrames(), heard) << "the position freezes after drop";
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(output.playedFrames(), heard);
        const auto rec = leftChannel(recorder.stop());
        EXPECT_EQ(listener.drained(), 0);

        // The tone's first frame is 0, its second loud: the onset is one before.
        const int64_t onset = firstLoud(rec, 1e-6f) - 1;
        ASSERT_GE(onset, 0);
        const int64_t end = lastLoud(rec, 1e-6f) - onset + 1;
        // Silent within a block and the fade of the position heard at the drop,
        // and where the drop said.
        EXPECT_LE(end - before, 2048 + kRate * 10 / 1000);
        EXPECT_EQ(end, heard);
        for (int64_t i = 0; i < before; ++i)
            ASSERT_EQ(rec[static_cast<size_t>(onset + i)], tone.sample(i)) << "frame " << i;
        // Every step, the fade's included, no steeper than the sine's own plus the fade's.
        EXPECT_LT(steepestStep(rec, onset, static_cast<int64_t>(rec.size())), kMaxStep + kAmplitude / 240 + 1e-4);

        // A second start plays on from what the source holds and counts from zero.
        const int64_t pulledBefore = tone.pulled();
        output.start();
        EXPECT_LT(output.playedFrames(), kRate * 20 / 1000);
        ASSERT_TRUE(listener.waitDrained(1, 10s));
        EXPECT_EQ(output.playedFrames(), tone.frames() - pulledBefore);
    });
}

// Every drop fades, not only most: thirty plays of a tone from its first
// frame (a sine from zero, which needs no fade-in), each dropped a few
// blocks in, and no step anywhere steeper than the sine's own plus the fade's.
TEST_P(PipeWireOutputTest, EveryDropFades)
{
    withRetries([&] {
        PipeWireServer::Recorder recorder(*m_server);
        ASSERT_TRUE(recorder.running());
        PipeWireOutput output;
        std::mt19937 random(static_cast<unsigned>(GetParam()) + 1);
        for (int i = 0; i < 30; ++i) {
            FrameSource tone = FrameSource::tone(kRate, kRate, 2, kToneHz, kAmplitude);
            CountingListener listener;
            output.open({2, kRate}, tone, listener);
            output.start();
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (output.playedFrames() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            ASSERT_GT(output.playedFrames(), 0) << "play " << i << " was not heard";
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 50));
            output.drop();
            output.close();
        }
        std::this_thread::sleep_for(kTailWait);
        const auto rec = leftChannel(recorder.stop());
        EXPECT_LT(steepestStep(rec, 0, static_cast<int64_t>(rec.size())), kMaxStep + kAmplitude / 240 + 1e-4);
    });
}

TEST_P(PipeWireOutputTest, KeepsPlayingWhenTheSourceFallsBehind)
{
    FrameSource tone = FrameSource::tone(kRate * 400 / 1000, kRate, 2, kToneHz, kAmplitude);
    const int64_t heldBack = kRate * 50 / 1000;
    tone.setLimit(heldBack);
    const MissedBlocks missed;
    m_output->open({2, kRate}, tone, m_listener);
    m_output->start();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (m_output->playedFrames() < heldBack && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(m_output->playedFrames(), heldBack);
    EXPECT_EQ(m_listener.drained(), 0);
    // The blocks that went out short while the source was behind are counted
    // as missed, for a retry to be allowed on (Retries.h).
    EXPECT_TRUE(missed.any()) << missed.evidence();
    tone.setLimit(tone.frames());
    ASSERT_TRUE(m_listener.waitDrained(1, 5s));
    EXPECT_EQ(m_output->playedFrames(), tone.frames());
}

// The silence between an entry's end and a start that comes after its last
// frame was heard is counted as missed (the next entry should have followed
// it); the silence after the last entry, with no start after it, is not.
TEST_P(PipeWireOutputTest, ALateNextEntryIsCountedAsMissedButTheEndOfAllIsNot)
{
    FrameSource first = FrameSource::tone(kRate / 20, kRate, 2, kToneHz, kAmplitude);
    m_output->open({2, kRate}, first, m_listener);
    m_output->start();
    ASSERT_TRUE(m_listener.waitDrained(1, 5s));
    const uint64_t atEnd = PipeWireOutput::missedBlocks();
    std::this_thread::sleep_for(kTailWait);
    EXPECT_EQ(PipeWireOutput::missedBlocks(), atEnd) << "the silence after the last entry counted as missed";
    m_output->close();

    FrameSource next = FrameSource::tone(kRate / 20, kRate, 2, kToneHz, kAmplitude);
    CountingListener listener;
    m_output->open({2, kRate}, next, listener);
    m_output->start();
    EXPECT_GT(PipeWireOutput::missedBlocks(), atEnd) << "a next entry started after the last frame was heard";
    EXPECT_TRUE(listener.waitDrained(1, 5s));
}

TEST_P(PipeWireOutputTest, ReportsALostServerOnceAndReconnectsOnTheNextOpen)
{
    FrameSource tone = FrameSource::tone(kRate * 10, kRate, 2, kToneHz, kAmplitude);
    m_output->open({2, kRate}, tone, m_listener);
    m_output->start();
    std::this_thread::sleep_for(200ms);
    m_server->kill();
    ASSERT_TRUE(m_listener.waitLost(5s));
    EXPECT_FALSE(m_listener.reason().empty());
    EXPECT_EQ(m_listener.fault(), OutputFault::NoServer);
    const int64_t frozen = m_output->playedFrames();
    EXPECT_GT(frozen, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_output->playedFrames(), frozen) << "the position freezes once the server is lost";

    auto closed = std::async(std::launch::async, [&] {
        const int64_t heard = m_output->drop();
        // A start on the lost connection says so instead of playing nothing.
        try {
            m_output->start();
            ADD_FAILURE() << "a start without a server succeeded";
        } catch (const OutputError& e) {
            EXPECT_EQ(e.fault(), OutputFault::NoServer);
        }
        m_output->close();
        return heard;
    });
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready) << "close hung on a dead server";
    EXPECT_GT(closed.get(), 0);
    EXPECT_EQ(m_listener.lost(), 1);

    ASSERT_TRUE(m_server->restart()) << m_server->skipReason();
    FrameSource second = FrameSource::tone(kRate / 10, kRate, 2, kToneHz, kAmplitude);
    CountingListener listener;
    m_output->open({2, kRate}, second, listener);
    m_output->start();
    EXPECT_TRUE(listener.waitDrained(1, 5s));
}

// A recorder that stops for a while (SIGSTOP) is counted as late, cycle by
// cycle, by the graph's profiler: the count a retry is allowed on.
TEST_P(PipeWireOutputTest, AStoppedRecorderIsCountedAsLateByTheGraph)
{
    Launch launch;
    launch.argv = {"pw-record", "--target", "null", "-P", "{ stream.capture.sink = true node.name = late-recorder }",
                   "--latency", "512", "--format", "f32", "--rate", "48000", "--channels", "2", "-"};
    launch.environment = m_server->clientEnv();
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

// The rule of Retries.h: a failed attempt runs again only when a missed
// block was counted during it. Here the first attempt plays a source held
// back (its short blocks are counted), the second fails with nothing counted.
TEST_P(PipeWireOutputTest, AnAttemptRunsAgainOnlyOnACountedMiss)
{
    int attempts = 0;
    withRetries([&] {
        if (++attempts > 1)
            return;
        FrameSource tone = FrameSource::tone(kRate, kRate, 2, kToneHz, kAmplitude);
        tone.setLimit(kRate / 100);
        CountingListener listener;
        PipeWireOutput output;
        output.open({2, kRate}, tone, listener);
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

INSTANTIATE_TEST_SUITE_P(Graph, PipeWireOutputTest, ::testing::Values(0, 2048),
                         [](const auto& info) { return info.param ? "Forced" + std::to_string(info.param) : std::string("LeftToThePlayer"); });

TEST(PipeWireOutputRefusal, RefusesFormatsOutsideTheLimits)
{
    struct Case { int channels; int rate; };
    const Case cases[] = {{9, 48000}, {2, 1}, {0, 48000}, {2, 400000}, {33, 44100}};
    for (const Case& c : cases) {
        FrameSource tone = FrameSource::tone(10, kRate, 2, kToneHz);
        CountingListener listener;
        PipeWireOutput output;
        EXPECT_THROW(output.open({c.channels, c.rate}, tone, listener), OutputError)
            << c.channels << " channels at " << c.rate << " Hz";
    }
}

} // namespace
