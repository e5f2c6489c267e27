// The PulseAudio output against a private server with a null sink, whose
// monitor is recorded with parec to check what was actually heard.

#include "platform/media/format/AudioOutput.h"
#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/output/PulseOutput.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr float kAmplitude = 0.5f;
constexpr double kToneHz = 440.0;

// The null sink's monitor loses the first few ms a stream plays when the stream
// joins the sink (the sink rewinds over what the monitor already delivered),
// although the server plays them; so each tone starts after this much silence.
constexpr int64_t kLead = kRate * 20 / 1000;

// The end is reported a little before the last frames are heard; the
// recording gets them, through the monitor, this long after the report.
constexpr auto kTailWait = 250ms;

// A stereo sine after `lead` frames of silence, that the test can hold back
// (`limit`) to play a decoder that falls behind.
class ToneSource : public SampleSource {
public:
    explicit ToneSource(int64_t frames, int64_t lead = kLead, double hz = kToneHz, int rate = kRate)
        : m_samples(static_cast<size_t>(frames) * 2), m_limit(frames)
    {
        for (int64_t i = lead; i < frames; ++i)
            m_samples[2 * i] = m_samples[2 * i + 1] =
                kAmplitude * static_cast<float>(std::sin(2 * M_PI * hz * (i - lead) / rate));
    }
    int64_t pull(float* dst, int64_t maxFrames) override
    {
        std::lock_guard lock(m_mutex);
        const int64_t n = std::min(maxFrames, m_limit - m_pos);
        std::copy_n(m_samples.begin() + m_pos * 2, n * 2, dst);
        m_pos += n;
        return n;
    }
    bool exhausted() const override
    {
        std::lock_guard lock(m_mutex);
        return m_pos == frames();
    }
    int64_t pulled() const
    {
        std::lock_guard lock(m_mutex);
        return m_pos;
    }
    void setLimit(int64_t frames)
    {
        std::lock_guard lock(m_mutex);
        m_limit = std::min(frames, this->frames());
    }
    int64_t frames() const { return static_cast<int64_t>(m_samples.size() / 2); }
    float sample(int64_t frame) const { return m_samples[static_cast<size_t>(frame) * 2]; }

private:
    std::vector<float> m_samples;
    mutable std::mutex m_mutex;
    int64_t m_pos = 0;
    int64_t m_limit = 0;
};

class Listener : public OutputListener {
public:
    void outputDrained() override { notify(m_drained); }
    void outputLost(OutputFault, const std::string& reason) override
    {
        std::lock_guard lock(m_mutex);
        m_reason = reason;
        ++m_lost;
        m_cond.notify_all();
    }
    bool waitDrained(int count, std::chrono::milliseconds timeout) { return waitFor(m_drained, count, timeout); }
    bool waitLost(std::chrono::milliseconds timeout) { return waitFor(m_lost, 1, timeout); }
    int drained() { std::lock_guard lock(m_mutex); return m_drained; }
    int lost() { std::lock_guard lock(m_mutex); return m_lost; }
    std::string reason() { std::lock_guard lock(m_mutex); return m_reason; }

private:
    void notify(int& counter)
    {
        std::lock_guard lock(m_mutex);
        ++counter;
        m_cond.notify_all();
    }
    bool waitFor(int& counter, int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return counter >= count; });
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_drained = 0;
    int m_lost = 0;
    std::string m_reason;
};

// The left channel of a stereo recording.
std::vector<float> leftChannel(const std::vector<float>& stereo)
{
    std::vector<float> left(stereo.size() / 2);
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = stereo[2 * i];
    return left;
}

// Index of the first sample louder than `threshold`, or -1.
int64_t firstLoud(const std::vector<float>& s, float threshold = 1e-3f)
{
    for (size_t i = 0; i < s.size(); ++i)
        if (std::fabs(s[i]) > threshold)
            return static_cast<int64_t>(i);
    return -1;
}

int64_t lastLoud(const std::vector<float>& s, float threshold = 1e-3f)
{
    for (size_t i = s.size(); i-- > 0;)
        if (std::fabs(s[i]) > threshold)
            return static_cast<int64_t>(i);
    return -1;
}

// Largest difference between recorded frame onset+i and the tone's frame i, for i in [from, to).
float maxDeviation(const std::vector<float>& rec, int64_t onset, const ToneSource& tone, int64_t from, int64_t to)
{
    float worst = 0;
    for (int64_t i = from; i < to; ++i)
        worst = std::max(worst, std::fabs(rec[static_cast<size_t>(onset + i)] - tone.sample(i)));
    return worst;
}

// Where the source's frame 0 lies in the recording. The sine's first sample is 0
// and its second kAmplitude*sin(2*pi*f/rate) ~ 0.029, so the first loud sample
// of the recording is the source's frame kLead + 1.
int64_t onsetOf(const std::vector<float>& rec)
{
    const int64_t first = firstLoud(rec, 0.01f);
    return first < 0 ? -1 : first - 1 - kLead;
}

class PulseOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PulseServer::installed())
            GTEST_SKIP() << "pulseaudio is not installed";
        m_server = std::make_unique<PulseServer>();
        ASSERT_TRUE(m_server->available()) << m_server->skipReason();
        m_output = makePulseOutput();
    }

    std::unique_ptr<PulseServer> m_server;
    std::unique_ptr<AudioOutput> m_output;
    Listener m_listener;
};

TEST_F(PulseOutputTest, PlaysAToneCompletelyAndReportsTheEnd)
{
    ToneSource tone(kRate * 300 / 1000);
    PulseServer::Recorder recorder(*m_server);
    ASSERT_TRUE(recorder.running());

    m_output->open({2, kRate}, tone, m_listener);
    m_output->start();
    ASSERT_TRUE(m_listener.waitDrained(1, 5s));
    EXPECT_EQ(m_output->playedFrames(), tone.frames());
    EXPECT_EQ(tone.pulled(), tone.frames());
    std::this_thread::sleep_for(kTailWait);
    const auto rec = leftChannel(recorder.stop());
    m_output->close();
    EXPECT_EQ(m_listener.drained(), 1);

    const int64_t onset = onsetOf(rec);
    ASSERT_GE(onset, 0) << "nothing was heard";
    ASSERT_LE(onset + tone.frames(), static_cast<int64_t>(rec.size()));
    // Every frame arrived, in order and unchanged, and nothing followed.
    EXPECT_LT(maxDeviation(rec, onset, tone, 0, tone.frames()), 1e-4f);
    EXPECT_NEAR(static_cast<double>(lastLoud(rec) - onset), static_cast<double>(tone.frames()), 48.0);
}

// The end of an entry is reported a little before its last frames are heard,
// so that the next one can be opened in time; one of the same format then
// follows the last frame sample for sample.
TEST_F(PulseOutputTest, TheNextOpenOfTheSameFormatFollowsTheLastFrameWithoutAGap)
{
    ToneSource first(kRate * 300 / 1000);
    ToneSource second(kRate * 300 / 1000, 0, 660.0);
    PulseServer::Recorder recorder(*m_server);
    ASSERT_TRUE(recorder.running());

    m_output->open({2, kRate}, first, m_listener);
    m_output->start();
    ASSERT_TRUE(m_listener.waitDrained(1, 5s));
    EXPECT_EQ(m_output->playedFrames(), first.frames());
    m_output->close();
    Listener next;
    m_output->open({2, kRate}, second, next);
    m_output->start();
    ASSERT_TRUE(next.waitDrained(1, 5s));
    EXPECT_EQ(m_output->playedFrames(), second.frames());
    std::this_thread::sleep_for(kTailWait);
    const auto rec = leftChannel(recorder.stop());
    m_output->close();

    const int64_t onset = onsetOf(rec);
    ASSERT_GE(onset, 0) << "nothing was heard";
    ASSERT_LE(onset + first.frames() + second.frames(), static_cast<int64_t>(rec.size()));
    EXPECT_LT(maxDeviation(rec, onset, first, 0, first.frames()), 1e-4f);
    EXPECT_LT(maxDeviation(rec, onset + first.frames(), second, 0, second.frames()), 1e-4f);
}

// Another format follows the last frames of the one before: they are neither
// cut nor mixed with it.
TEST_F(PulseOutputTest, AnotherFormatFollowsTheLastFramesWithoutCuttingThem)
{
    constexpr int kOtherRate = 44100;
    ToneSource first(kRate * 300 / 1000);
    ToneSource second(kOtherRate * 300 / 1000, 0, 660.0, kOtherRate);
    PulseServer::Recorder recorder(*m_server);
    ASSERT_TRUE(recorder.running());

    m_output->open({2, kRate}, first, m_listener);
    m_output->start();
    ASSERT_TRUE(m_listener.waitDrained(1, 5s));
    m_output->close();
    Listener next;
    m_output->open({2, kOtherRate}, second, next);
    m_output->start();
    ASSERT_TRUE(next.waitDrained(1, 5s));
    std::this_thread::sleep_for(kTailWait + 400ms);
    const auto rec = leftChannel(recorder.stop());
    m_output->close();

    const int64_t onset = onsetOf(rec);
    ASSERT_GE(onset, 0) << "nothing was heard";
    ASSERT_LE(onset + first.frames(), static_cast<int64_t>(rec.size()));
    EXPECT_LT(maxDeviation(rec, onset, first, 0, first.frames()), 1e-4f);
    const std::vector<float> rest(rec.begin() + onset + first.frames(), rec.end());
    const int64_t begin = firstLoud(rest, 0.01f);
    ASSERT_GE(begin, 0) << "the second entry was not heard";
    EXPECT_NEAR(static_cast<double>(lastLoud(rest, 0.01f) - begin), kRate * 300.0 / 1000, kRate * 15.0 / 1000);
}

// A sine on every channel of any format, `frames` long.
class FormatSource : public SampleSource {
public:
    FormatSource(AudioFormat format, int64_t frames, double hz)
        : m_channels(format.channels), m_samples(static_cast<size_t>(frames * format.channels))
    {
        for (int64_t i = 0; i < frames; ++i)
            for (int c = 0; c < m_channels; ++c)
                m_samples[static_cast<size_t>(i * m_channels + c)] =
                    kAmplitude * static_cast<float>(std::cos(2 * M_PI * hz * i / format.sampleRate));
    }
    int64_t pull(float* dst, int64_t maxFrames) override
    {
        const int64_t n = std::min(maxFrames, frames() - m_pos);
        std::copy_n(m_samples.begin() + m_pos * m_channels, n * m_channels, dst);
        m_pos += n;
        return n;
    }
    bool exhausted() const override { return m_pos == frames(); }
    int64_t frames() const { return static_cast<int64_t>(m_samples.size()) / m_channels; }

private:
    int m_channels;
    std::vector<float> m_samples;
    int64_t m_pos = 0;
};

// Entries of other rates and channel counts, down to a single frame, between
// two of the sink's format, each opened once the one before reported its end
// (as the player does): every one is heard, and the last follows them all
// sample for sample, exactly where their converted lengths put it, so that
// nothing between was lost, doubled or left silent.
TEST_F(PulseOutputTest, FormatChangesFollowOnWithoutAGapDownToASingleFrame)
{
    struct Entry {
        AudioFormat format;
        int64_t frames;
    };
    const Entry between[] = {
        {{1, 44100}, 1}, {{6, 96000}, 9600}, {{1, 8000}, 400}, {{2, 22050}, 1}, {{8, 192000}, 19200}, {{2, 44100}, 2205},
    };
    ToneSource first(kRate * 200 / 1000);
    ToneSource last(kRate * 200 / 1000, 0, 660.0);
    PulseServer::Recorder recorder(*m_server);
    ASSERT_TRUE(recorder.running());

    m_output->open({2, kRate}, first, m_listener);
    m_output->start();
    ASSERT_TRUE(m_listener.waitDrained(1, 5s));
    EXPECT_EQ(m_output->playedFrames(), first.frames());
    m_output->close();
    int64_t convertedFrames = 0;
    for (const Entry& e : between) {
        FormatSource source(e.format, e.frames, 1000.0);
        Listener listener;
        m_output->open(e.format, source, listener);
        m_output->start();
        ASSERT_TRUE(listener.waitDrained(1, 5s)) << e.format.channels << " channels at " << e.format.sampleRate;
        EXPECT_EQ(m_output->playedFrames(), e.frames) << e.format.channels << " channels at " << e.format.sampleRate;
        m_output->close();
        convertedFrames += (e.frames * kRate + e.format.sampleRate / 2) / e.format.sampleRate;
    }
    Listener lastListener;
    m_output->open({2, kRate}, last, lastListener);
    m_output->start();
    ASSERT_TRUE(lastListener.waitDrained(1, 5s));
    std::this_thread::sleep_for(kTailWait);
    const auto rec = leftChannel(recorder.stop());
    m_output->close();

    const int64_t onset = onsetOf(rec);
    ASSERT_GE(onset, 0) << "nothing was heard";
    const int64_t expected = onset + first.frames() + convertedFrames;
    ASSERT_LE(expected + kRate / 1000 + last.frames(), static_cast<int64_t>(rec.size()));
    EXPECT_LT(maxDeviation(rec, onset, first, 0, first.frames()), 1e-4f);
    // Where the last entry lies: the one place it matches sample for sample.
    int64_t found = -1;
    for (int64_t at = expected - kRate / 1000; at <= expected + kRate / 1000 && found < 0; ++at)
        if (maxDeviation(rec, at, last, 0, last.frames()) < 1e-4f)
            found = at;
    ASSERT_GE(found, 0) << "the last entry is not within 1 ms of where the ones before end";
    // The longer entries between were heard at their level.
    for (int64_t i = onset + first.frames() + 48; i + 48 < found; i += 48) {
        float loudest = 0;
        for (int64_t j = i; j < i + 48; ++j)
            loudest = std::max(loudest, std::fabs(rec[static_cast<size_t>(j)]));
        EXPECT_GT(loudest, 0.5f * kAmplitude) << "silent " << (i - onset - first.frames()) << " frames after the first entry";
    }
}

TEST_F(PulseOutputTest, KeepsPlayingWhenTheSourceFallsBehind)
{
    ToneSource tone(kRate * 400 / 1000);
    tone.setLimit(kLead + kRate * 50 / 1000);
    PulseServer::Recorder recorder(*m_server);
    ASSERT_TRUE(recorder.running());

    m_output->open({2, kRate}, tone, m_listener);
    m_output->start();
    std::this_thread::sleep_for(200ms); // the output runs dry after 50 ms
    // What was written is all heard by now. The server's clock of a stream
    // that ran dry may stop a few milliseconds short of it on a loaded
    // machine, never beyond it.
    const int64_t heldBack = kLead + kRate * 50 / 1000;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (m_output->playedFrames() < heldBack && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(m_listener.drained());
    EXPECT_LE(m_output->playedFrames(), heldBack);
    EXPECT_GE(m_output->playedFrames(), heldBack - kRate * 5 / 1000);
    tone.setLimit(tone.frames());
    ASSERT_TRUE(m_listener.waitDrained(1, 5s));
    EXPECT_EQ(m_output->playedFrames(), tone.frames());
    std::this_thread::sleep_for(kTailWait);
    const auto rec = leftChannel(recorder.stop());

    // Both parts were heard: the first 50 ms unchanged, a gap, then the rest
    // (whose first few ms the monitor may miss as the stream rejoins the sink).
    const int64_t onset = onsetOf(rec);
    ASSERT_GE(onset, 0);
    EXPECT_LT(maxDeviation(rec, onset, tone, 0, heldBack), 1e-4f);
    const int64_t gapStart = onset + heldBack + 1;
    const std::vector<float> rest(rec.begin() + gapStart, rec.end());
    const int64_t restBegin = firstLoud(rest, 0.01f);
    ASSERT_GE(restBegin, kRate * 100 / 1000) << "no gap while the source was behind";
    EXPECT_NEAR(static_cast<double>(lastLoud(rest, 0.01f) - restBegin),
                static_cast<double>(tone.frames() - heldBack), kRate * 10.0 / 1000);
    // The rest ends exactly as the source does: nothing went missing in between.
    int64_t sourceLast = tone.frames() - 1;
    while (std::fabs(tone.sample(sourceLast)) <= 0.01f)
        --sourceLast;
    const int64_t restOnset = gapStart + lastLoud(rest, 0.01f) - sourceLast;
    EXPECT_LT(maxDeviation(rec, restOnset, tone, tone.frames() - kRate / 5, tone.frames()), 1e-4f);
}

// A drop on each server the output speaks to: PulseAudio, and pipewire-pulse
// with the block size left to the clients and forced to 2048 frames.
class PulseOutputDrop : public ::testing::TestWithParam<testing_support::SoundSetup> {};

TEST_P(PulseOutputDrop, FadesOutAtOnceAndRestartCountsFromZero)
{
    testing_support::TestSound sound(GetParam());
    PLEJER_NEED_SERVER(sound);
    // A pitch whose period no block size divides, so that a cut without a fade
    // never happens to fall where the sine crosses zero.
    constexpr double kOddHz = 437.3;
    ToneSource tone(kRate * 3, kLead, kOddHz);
    testing_support::TestSound::Recorder recorder(sound);
    ASSERT_TRUE(recorder.running());
    Listener listener;
    auto output = sound.outputFactory()();

    output->open({2, kRate}, tone, listener);
    output->start();
    std::this_thread::sleep_for(400ms);
    const int64_t before = output->playedFrames();
    const int64_t heard = output->drop();
    const int64_t after = output->playedFrames();
    EXPECT_GT(before, kRate * 300 / 1000);
    EXPECT_LE(before, heard);
    EXPECT_EQ(heard, after) << "the position freezes after drop";
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(output->playedFrames(), after);
    const auto rec = leftChannel(recorder.stop());
    EXPECT_EQ(listener.drained(), 0);

    const int64_t onset = onsetOf(rec);
    ASSERT_GE(onset, 0);
    const int64_t end = lastLoud(rec, 1e-4f) - onset;
    // Silent within 50 ms of the position heard when drop() was called,
    // whatever the output keeps queued: PulseAudio takes back all it has not
    // played, pipewire-pulse all it has not handed on, which is up to two of
    // its blocks more (the one it has, and the one it may take while the
    // fade is on its way). And the recording ends where drop() said (give or
    // take what the monitor misses while the sink rewinds over the rewritten
    // part).
    EXPECT_LE(end - before, kRate * 50 / 1000 + 2 * sound.recordingBlockFrames());
    EXPECT_NEAR(static_cast<double>(end), static_cast<double>(heard), kRate * 6.0 / 1000);
    // Unchanged up to the fade, then a ramp no steeper than the sine itself.
    EXPECT_LT(maxDeviation(rec, onset, tone, 0, before), 1e-4f);
    float steepest = 0;
    for (int64_t i = onset + before; i + 1 < static_cast<int64_t>(rec.size()); ++i)
        steepest = std::max(steepest, std::fabs(rec[static_cast<size_t>(i + 1)] - rec[static_cast<size_t>(i)]));
    EXPECT_LT(steepest, 1.5 * 2 * M_PI * kOddHz / kRate * kAmplitude);

    // A second start plays on from what the source holds and counts from zero.
    const int64_t pulledBefore = tone.pulled();
    output->start();
    EXPECT_LT(output->playedFrames(), kRate * 20 / 1000);
    ASSERT_TRUE(listener.waitDrained(1, 10s));
    EXPECT_EQ(output->playedFrames(), tone.frames() - pulledBefore);
    output->close();
}

INSTANTIATE_TEST_SUITE_P(Sound, PulseOutputDrop,
                         ::testing::Values(testing_support::kPulseAudio, testing_support::kPipeWirePulse,
                                           testing_support::kPipeWirePulse2048),
                         testing_support::setupName);

TEST_F(PulseOutputTest, ReportsALostServerOnceAndReconnectsOnTheNextOpen)
{
    ToneSource tone(kRate * 10);
    m_output->open({2, kRate}, tone, m_listener);
    m_output->start();
    std::this_thread::sleep_for(200ms);
    m_server->kill();
    ASSERT_TRUE(m_listener.waitLost(5s));
    EXPECT_FALSE(m_listener.reason().empty());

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

    ASSERT_TRUE(m_server->restart());
    ToneSource second(kRate / 10);
    Listener listener;
    m_output->open({2, kRate}, second, listener);
    m_output->start();
    EXPECT_TRUE(listener.waitDrained(1, 5s));
}

// Through pipewire-pulse, which plays nothing of a block that what it holds
// cannot fill whole: an entry that nothing follows is heard to its last
// frame, without a block of silence before the last ones. Each length ends
// at a different point of a block.
TEST(PulseOutputOnPipeWire, AnEntryThatNothingFollowsIsHeardToItsLastFrameWithoutAHole)
{
    testing_support::TestSound sound(testing_support::kPipeWirePulse);
    PLEJER_NEED_SERVER(sound);
    for (const int64_t frames : {kRate / 2 + 111, kRate / 2 + 1234, kRate / 2 + 2047, kRate / 2 + 3000}) {
        SCOPED_TRACE(frames);
        testing_support::TestSound::Recorder recorder(sound);
        ASSERT_TRUE(recorder.running());
        ToneSource tone(frames);
        Listener listener;
        auto output = sound.outputFactory()();
        output->open({2, kRate}, tone, listener);
        output->start();
        ASSERT_TRUE(listener.waitDrained(1, 5s));
        const long long drainedAt = recorder.framesSoFar();
        const auto until = Clock::now() + 5s;
        while (recorder.framesSoFar() < drainedAt + kRate / 2 && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        const auto rec = leftChannel(recorder.stop());
        output->close();

        const int64_t onset = onsetOf(rec);
        ASSERT_GE(onset, 0) << "nothing was heard";
        ASSERT_LE(onset + frames, static_cast<int64_t>(rec.size()));
        // No 10 ms of the tone silent (the sine never is), and its last
        // frame where it belongs.
        int64_t quiet = 0, longest = 0;
        for (int64_t i = onset + kLead; i < onset + frames; ++i) {
            quiet = std::fabs(rec[size_t(i)]) < 1e-3f ? quiet + 1 : 0;
            longest = std::max(longest, quiet);
        }
        EXPECT_LT(longest, kRate / 100) << "a hole of " << longest << " frames in the tone";
        EXPECT_NEAR(static_cast<double>(lastLoud(rec) - onset), static_cast<double>(frames), 48.0);
    }
}

TEST(PulseOutputRefusal, RefusesFormatsOutsideTheLimits)
{
    struct Case { int channels; int rate; };
    const Case cases[] = {{9, 48000}, {2, 1}, {0, 48000}, {2, 400000}, {33, 44100}};
    for (const Case& c : cases) {
        ToneSource tone(10);
        Listener listener;
        auto output = makePulseOutput();
        EXPECT_THROW(output->open({c.channels, c.rate}, tone, listener), EMCIDeviceError)
            << c.channels << " channels at " << c.rate << " Hz";
    }
}

TEST(PulseOutputNoServer, OpenFailsWithinABoundedTime)
{
    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/plejer/native", 1);
    ToneSource tone(10);
    Listener listener;
    auto output = makePulseOutput();
    auto opened = std::async(std::launch::async, [&]() -> std::string {
        try {
            output->open({2, kRate}, tone, listener);
        } catch (const EMCIDeviceError& e) {
            return e.what();
        }
        return "";
    });
    const bool returned = opened.wait_for(5s) == std::future_status::ready;
    if (old)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    ASSERT_TRUE(returned) << "open hung without a server";
    const std::string text = opened.get();
    EXPECT_NE(text.find("no sound server"), std::string::npos) << text;
}

} // namespace
