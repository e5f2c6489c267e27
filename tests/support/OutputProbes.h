#pragma once
// What the output tests feed an AudioOutput and listen for: a source of
// known frames that the test can hold back, a listener that counts the
// output's reports, and helpers that find a source's frames in a recording.

#include "platform/media/format/AudioOutput.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// Interleaved frames given whole; the test may hold them back (`setLimit`)
// to play a decoder that falls behind.
class FrameSource : public SampleSource {
public:
    FrameSource(std::vector<float> samples, int channels);
    // A sine of `hz` at `rate` after `lead` silent frames, on every channel.
    static FrameSource tone(int64_t frames, int rate, int channels, double hz, float amplitude = 0.5f,
                            int64_t lead = 0);
    // A ramp that tells every frame apart: frame `lead` + i is base + step*i
    // on every channel, after `lead` silent frames.
    static FrameSource ramp(int64_t frames, int channels, float base, float step, int64_t lead = 0);

    int64_t pull(float* dst, int64_t maxFrames) override;
    bool exhausted() const override;
    int64_t pulled() const;
    void setLimit(int64_t frames);
    int64_t frames() const { return static_cast<int64_t>(m_samples.size()) / m_channels; }
    float sample(int64_t frame, int channel = 0) const { return m_samples[static_cast<size_t>(frame * m_channels + channel)]; }

    FrameSource(FrameSource&& other) noexcept;

private:
    std::vector<float> m_samples;
    int m_channels;
    mutable std::mutex m_mutex;
    int64_t m_pos = 0;
    int64_t m_limit = 0;
};

class CountingListener : public OutputListener {
public:
    void outputDrained() override;
    void outputLost(OutputFault fault, const std::string& reason) override;
    bool waitDrained(int count, std::chrono::milliseconds timeout);
    bool waitLost(std::chrono::milliseconds timeout);
    int drained();
    int lost();
    std::string reason();
    OutputFault fault();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_drained = 0;
    int m_lost = 0;
    std::string m_reason;
    OutputFault m_fault = OutputFault::NoServer;
};

// The left channel of a stereo recording.
std::vector<float> leftChannel(const std::vector<float>& stereo);
// Index of the first / last sample louder than `threshold`, or -1.
int64_t firstLoud(const std::vector<float>& s, float threshold = 1e-3f, int64_t from = 0);
int64_t lastLoud(const std::vector<float>& s, float threshold = 1e-3f);
// The largest step between neighbouring samples in [from, to).
float steepestStep(const std::vector<float>& s, int64_t from, int64_t to);
// The first i in [from, to) where recorded frame onset+i differs from the
// source's frame i by `tolerance` or more (by anything, where it is 0), or
// `to` when none does; a frame the recording lacks differs.
int64_t firstOff(const std::vector<float>& rec, int64_t onset, const FrameSource& source, int64_t from, int64_t to,
                 float tolerance = 0.f);
// The longest run of samples in [from, to) quieter than `threshold`
// (below it, a stretch sounds silent).
int64_t longestQuiet(const std::vector<float>& s, int64_t from, int64_t to, float threshold = 1e-3f);

// Stereo frames that count themselves: frame i sounds (i + 1) * kCountStep
// on the left and its negative on the right, exact in float for the first
// 2^18 frames (5.4 s at 48 kHz).
constexpr float kCountStep = 1.f / float(1 << 18);
std::vector<float> countingFrames(int64_t frames);
// The frame numbers a stereo recording of them heard, in order, silent
// frames left out; -1 for any other frame.
std::vector<int64_t> framesCounted(const std::vector<float>& stereo);
// Where those stop running on one by one (the first out of turn), or
// heard.size(); 0 where there are none or the first is not a count.
size_t firstOutOfTurn(const std::vector<int64_t>& heard);

}
