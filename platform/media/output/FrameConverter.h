#pragma once
// Turns interleaved float frames of one entry's format into the fixed format
// of an output stream: its channels mixed to stereo, its rate converted with
// libsoxr. An entry whose format is the stream's passes through unchanged,
// sample for sample.
//
// Made and destroyed on any thread; used by one thread at a time. convert()
// and finish() never allocate once the converter is made (inputs are taken in
// chunks of at most maxInputFrames()).

#include "platform/media/format/AudioFormat.h"

#include <cstdint>
#include <vector>

struct soxr;

class FrameConverter {
public:
    static constexpr int kOutputChannels = 2;

    FrameConverter(const AudioFormat& input, int outputRate);
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    const AudioFormat& input() const { return m_input; }
    int outputRate() const { return m_outputRate; }
    bool passesThrough() const { return !m_resampler; }
    static constexpr int64_t kMaxInputFrames = 4096;
    int64_t maxInputFrames() const { return kMaxInputFrames; }

    // Takes all of `frames` (≤ maxInputFrames()) input frames and writes
    // their output frames to dst; returns how many it wrote. `capacity` must
    // hold them: at least toOutputFrames(frames) plus a little (both outputs
    // give twice that); what does not fit is lost. The resampler's own delay
    // comes out of later calls and finish().
    int64_t convert(const float* src, int64_t frames, float* dst, int64_t capacity);
    // The end of the entry: writes up to `capacity` of the frames still held
    // and returns how many; 0 once everything is out, and the converter then
    // starts afresh with the next convert().
    int64_t finish(float* dst, int64_t capacity);
    // Forgets everything held (after a drop).
    void reset();

    // Output frames for `inputFrames` input frames at the output rate, and
    // back; both round to the nearest frame.
    int64_t toOutputFrames(int64_t inputFrames) const;
    int64_t toInputFrames(int64_t outputFrames) const;

private:
    void mix(const float* src, int64_t frames, float* dst) const;

    AudioFormat m_input;
    int m_outputRate;
    soxr* m_resampler = nullptr;
    // Per input channel: its share of left and right.
    std::vector<float> m_left, m_right;
    std::vector<float> m_mixed;
};
