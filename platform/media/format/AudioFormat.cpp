#include "platform/media/format/AudioFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// value * num / den, rounded down, saturating at INT64_MAX. value >= 0,
// num and den in 1..INT32_MAX. Splitting value into quotient and remainder
// of den keeps every intermediate product in range: rest * num < den * num.
int64_t scaleDown(int64_t value, int64_t num, int64_t den)
{
    const int64_t whole = value / den;
    const int64_t rest = value % den;
    if (whole > kInt64Max / num)
        return kInt64Max;
    const int64_t high = whole * num;
    const int64_t low = rest * num / den;
    if (high > kInt64Max - low)
        return kInt64Max;
    return high + low;
}

} // namespace

// Negative counts (such as an unknown length) and rates <= 0 give 0.
int64_t framesToMs(int64_t frames, int sampleRate)
{
    if (frames <= 0 || sampleRate <= 0)
        return 0;
    return scaleDown(frames, 1000, sampleRate);
}

int64_t msToFrames(int64_t ms, int sampleRate)
{
    if (ms <= 0 || sampleRate <= 0)
        return 0;
    return scaleDown(ms, sampleRate, 1000);
}

bool playable(const AudioFormat& format) { return unplayableReason(format).empty(); }

std::string unplayableReason(const AudioFormat& format)
{
    if (format.channels < 1 || format.channels > kMaxChannels)
        return "unsupported format: " + std::to_string(format.channels)
            + (format.channels == 1 ? " channel" : " channels");
    if (format.sampleRate < kMinSampleRate || format.sampleRate > kMaxSampleRate)
        return "unsupported sample rate: " + std::to_string(format.sampleRate) + " Hz";
    return {};
}

void clampToFullScale(float* samples, int64_t count)
{
    for (int64_t i = 0; i < count; ++i) {
        const float v = samples[i];
        samples[i] = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
    }
}
