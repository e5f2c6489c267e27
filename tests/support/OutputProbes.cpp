#include "tests/support/OutputProbes.h"

#include <algorithm>
#include <cmath>

namespace testing_support {

// frames() reads m_samples and m_channels, which are declared, and so initialised, before m_limit.
// `channels` must not be 0.
FrameSource::FrameSource(std::vector<float> samples, int channels)
    : m_samples(std::move(samples)), m_channels(channels), m_limit(frames()) {}

// A mutex cannot be moved, so the new source gets its own. The old one is not locked: move it
// before another thread uses it.
FrameSource::FrameSource(FrameSource&& other) noexcept
    : m_samples(std::move(other.m_samples)), m_channels(other.m_channels), m_pos(other.m_pos), m_limit(other.m_limit) {}

FrameSource FrameSource::tone(int64_t frames, int rate, int channels, double hz, float amplitude, int64_t lead)
{
    std::vector<float> s(static_cast<size_t>(frames * channels));
    // The phase starts at 0 on frame `lead`, so that frame is silent too; 1000 Hz at 48000 peaks
    // first at lead + 12.
    for (int64_t i = lead; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i * channels + c)] =
                amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i - lead) / rate));
    return FrameSource(std::move(s), channels);
}

FrameSource FrameSource::ramp(int64_t frames, int channels, float base, float step, int64_t lead)
{
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (int64_t i = lead; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i * channels + c)] = base + step * static_cast<float>(i - lead);
    return FrameSource(std::move(s), channels);
}

int64_t FrameSource::pull(float* dst, int64_t maxFrames)
{
    std::lock_guard lock(m_mutex);
    // With 960 of 1000 frames pulled, a request for 480 gets 40. A limit set below the position
    // gives a negative difference, which becomes 0.
    const int64_t n = std::max<int64_t>(0, std::min(maxFrames, m_limit - m_pos));
    std::copy_n(m_samples.begin() + m_pos * m_channels, n * m_channels, dst);
    m_pos += n;
    return n;
}

bool FrameSource::exhausted() const
{
    std::lock_guard lock(m_mutex);
    // Compared with the whole length, not the limit, so a held-back source looks late rather than
    // ended.
    return m_pos == frames();
}

int64_t FrameSource::pulled() const
{
    std::lock_guard lock(m_mutex);
    return m_pos;
}

void FrameSource::setLimit(int64_t frames)
{
    std::lock_guard lock(m_mutex);
    m_limit = std::min(frames, this->frames());
}

void CountingListener::outputDrained()
{
    std::lock_guard lock(m_mutex);
    ++m_drained;
    m_cond.notify_all();
}

void CountingListener::outputLost(OutputFault fault, const std::string& reason)
{
    std::lock_guard lock(m_mutex);
    // Stored under the same lock as the count, so a test that waitLost() wakes finds the matching
    // fault and reason.
    m_fault = fault;
    m_reason = reason;
    ++m_lost;
    m_cond.notify_all();
}

bool CountingListener::waitDrained(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The count runs from construction, so a second drain is awaited with count = 2; one that has
    // already happened returns at once.
    return m_cond.wait_for(lock, timeout, [&] { return m_drained >= count; });
}

bool CountingListener::waitLost(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] { return m_lost >= 1; });
}

int CountingListener::drained()
{
    std::lock_guard lock(m_mutex);
    return m_drained;
}

int CountingListener::lost()
{
    std::lock_guard lock(m_mutex);
    return m_lost;
}

OutputFault CountingListener::fault()
{
    std::lock_guard lock(m_mutex);
    return m_fault;
}

std::string CountingListener::reason()
{
    std::lock_guard lock(m_mutex);
    return m_reason;
}

std::vector<float> leftChannel(const std::vector<float>& stereo)
{
    std::vector<float> left(stereo.size() / 2);
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = stereo[2 * i];
    return left;
}

int64_t firstLoud(const std::vector<float>& s, float threshold, int64_t from)
{
    for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < s.size(); ++i)
        if (std::fabs(s[i]) > threshold)
            return static_cast<int64_t>(i);
    return -1;
}

int64_t lastLoud(const std::vector<float>& s, float threshold)
{
    // Tests i before lowering it, so the unsigned index stops at 0 and an empty recording gives
    // -1.
    for (size_t i = s.size(); i-- > 0;)
        if (std::fabs(s[i]) > threshold)
            return static_cast<int64_t>(i);
    return -1;
}

float steepestStep(const std::vector<float>& s, int64_t from, int64_t to)
{
    float steepest = 0;
    to = std::min<int64_t>(to, static_cast<int64_t>(s.size()));
    // Both samples of a pair lie inside the range: to = 10 ends with samples 8 and 9. Fewer than
    // two samples give 0.
    for (int64_t i = std::max<int64_t>(from, 0); i + 1 < to; ++i)
        steepest = std::max(steepest, std::fabs(s[static_cast<size_t>(i + 1)] - s[static_cast<size_t>(i)]));
    return steepest;
}

int64_t firstOff(const std::vector<float>& rec, int64_t onset, const FrameSource& source, int64_t from, int64_t to,
                 float tolerance)
{
    for (int64_t i = from; i < to; ++i) {
        const int64_t at = onset + i;
        if (at < 0 || at >= static_cast<int64_t>(rec.size()))
            return i;
        const float off = std::fabs(rec[static_cast<size_t>(at)] - source.sample(i));
        if (tolerance == 0.f ? off != 0.f : off >= tolerance)
            return i;
    }
    return to;
}

int64_t longestQuiet(const std::vector<float>& s, int64_t from, int64_t to, float threshold)
{
    int64_t longest = 0, quiet = 0;
    to = std::min<int64_t>(to, static_cast<int64_t>(s.size()));
    for (int64_t i = std::max<int64_t>(from, 0); i < to; ++i) {
        quiet = std::fabs(s[static_cast<size_t>(i)]) < threshold ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
    }
    return longest;
}

std::vector<float> countingFrames(int64_t frames)
{
    std::vector<float> stereo(static_cast<size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        stereo[size_t(i) * 2] = float(i + 1) * kCountStep;
        stereo[size_t(i) * 2 + 1] = -float(i + 1) * kCountStep;
    }
    return stereo;
}

std::vector<int64_t> framesCounted(const std::vector<float>& stereo)
{
    std::vector<int64_t> heard;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
        if (stereo[i] == 0.f && stereo[i + 1] == 0.f)
            continue;
        const float n = stereo[i] / kCountStep;
        const bool counted = n >= 1 && n == std::floor(n) && stereo[i + 1] == -stereo[i];
        heard.push_back(counted ? static_cast<int64_t>(n) - 1 : -1);
    }
    return heard;
}

size_t firstOutOfTurn(const std::vector<int64_t>& heard)
{
    for (size_t i = 1; i < heard.size(); ++i)
        if (heard[i] != heard[i - 1] + 1)
            return i;
    return heard.empty() || heard[0] < 0 ? 0 : heard.size();
}

}
