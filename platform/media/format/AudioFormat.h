#pragma once
#include <cstdint>
#include <string>

// Interleaved 32-bit float samples, `channels` per frame.
struct AudioFormat {
    int channels = 0;
    int sampleRate = 0;
};

// Limits of what the outputs take; streams outside them are refused at open.
constexpr int kMaxChannels = 8;
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 384000;

// Whether the outputs take the format: within the limits above.
bool playable(const AudioFormat& format);
// Why the outputs do not take the format ("unsupported format: 9 channels",
// "unsupported sample rate: 1 Hz"); empty when they do.
std::string unplayableReason(const AudioFormat& format);

// Frames to milliseconds, rounding down and saturating at INT64_MAX.
int64_t framesToMs(int64_t frames, int sampleRate);
// Milliseconds to frames, rounding down and saturating at INT64_MAX.
int64_t msToFrames(int64_t ms, int sampleRate);

// Clamps each sample to [-1, 1]; NaN becomes silence.
void clampToFullScale(float* samples, int64_t count);
