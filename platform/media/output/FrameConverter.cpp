#include "platform/media/output/FrameConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// Where each channel of a WAVE-ordered layout goes, as (left, right) shares
// before the mix is scaled back to full scale: front and side channels to
// their side, centre and back-centre to both at -3 dB, LFE left out.
struct Share {
    float left;
    float right;
};
constexpr float kHalfPower = 0.70710678f;

std::vector<Share> sharesFor(int channels)
{
    constexpr Share L{1, 0}, R{0, 1}, C{kHalfPower, kHalfPower}, LFE{0, 0};
    switch (channels) {
    case 1: return {{1, 1}};
    case 2: return {L, R};
    case 3: return {L, R, C};
    case 4: return {L, R, L, R};                    // FL FR BL BR
    case 5: return {L, R, C, L, R};                 // FL FR FC BL BR
    case 6: return {L, R, C, LFE, L, R};            // FL FR FC LFE BL BR
    case 7: return {L, R, C, LFE, C, L, R};         // FL FR FC LFE BC SL SR
    default: {                                      // FL FR FC LFE BL BR SL SR ...
        std::vector<Share> s = {L, R, C, LFE, L, R, L, R};
        for (int i = 8; i < channels; ++i)
            s.push_back((i % 2) ? R : L);
        return s;
    }
    }
}

} // namespace

FrameConverter::FrameConverter(const AudioFormat& input, int outputRate)
    : m_input(input), m_outputRate(outputRate)
{
    if (input.channels < 1 || input.sampleRate < 1 || outputRate < 1)
        throw std::invalid_argument("FrameConverter: bad format");
    if (input.channels != kOutputChannels) {
        const std::vector<Share> shares = sharesFor(input.channels);
        float leftSum = 0, rightSum = 0;
        for (const Share& s : shares) {
            leftSum += s.left;
            rightSum += s.right;
        }
        for (const Share& s : shares) {
            m_left.push_back(s.left / std::max(leftSum, 1.f));
            m_right.push_back(s.right / std::max(rightSum, 1.f));
        }
    }
    m_mixed.resize(static_cast<size_t>(kMaxInputFrames) * kOutputChannels);
    if (input.sampleRate != outputRate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        m_resampler = soxr_create(input.sampleRate, outputRate, kOutputChannels, &error, &io, &quality, &runtime);
        if (!m_resampler || error)
            throw std::runtime_error(std::string("cannot convert the sample rate: ") + (error ? error : "?"));
    }
}

FrameConverter::~FrameConverter()
{
    if (m_resampler)
        soxr_delete(m_resampler);
}

void FrameConverter::mix(const float* src, int64_t frames, float* dst) const
{
    const int channels = m_input.channels;
    for (int64_t f = 0; f < frames; ++f) {
        const float* in = src + f * channels;
        float left = 0, right = 0;
        for (int c = 0; c < channels; ++c) {
            left += m_left[static_cast<size_t>(c)] * in[c];
            right += m_right[static_cast<size_t>(c)] * in[c];
        }
        dst[2 * f] = left;
        dst[2 * f + 1] = right;
    }
}

int64_t FrameConverter::convert(const float* src, int64_t frames, float* dst, int64_t capacity)
{
    frames = std::min(frames, kMaxInputFrames);
    const float* stereo = src;
    if (m_input.channels != kOutputChannels) {
        mix(src, frames, m_mixed.data());
        stereo = m_mixed.data();
    }
    if (!m_resampler) {
        const int64_t n = std::min(frames, capacity);
        std::memcpy(dst, stereo, sizeof(float) * static_cast<size_t>(n) * kOutputChannels);
        return n;
    }
    size_t taken = 0, made = 0;
    soxr_process(m_resampler, stereo, static_cast<size_t>(frames), &taken, dst, static_cast<size_t>(capacity), &made);
    return static_cast<int64_t>(made);
}

int64_t FrameConverter::finish(float* dst, int64_t capacity)
{
    if (!m_resampler || capacity <= 0)
        return 0;
    size_t made = 0;
    soxr_process(m_resampler, nullptr, 0, nullptr, dst, static_cast<size_t>(capacity), &made);
    if (made == 0)
        soxr_clear(m_resampler);
    return static_cast<int64_t>(made);
}

void FrameConverter::reset()
{
    if (m_resampler)
        soxr_clear(m_resampler);
}

int64_t FrameConverter::toOutputFrames(int64_t inputFrames) const
{
    if (m_input.sampleRate == m_outputRate)
        return inputFrames;
    return static_cast<int64_t>(std::llround(static_cast<double>(inputFrames) * m_outputRate / m_input.sampleRate));
}

int64_t FrameConverter::toInputFrames(int64_t outputFrames) const
{
    if (m_input.sampleRate == m_outputRate)
        return outputFrames;
    return static_cast<int64_t>(std::llround(static_cast<double>(outputFrames) * m_input.sampleRate / m_outputRate));
}
