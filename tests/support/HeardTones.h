#pragma once
// What a recording of the null sink (48 kHz, interleaved stereo float) sounds
// like, reduced to runs of 10 ms windows: silence, one of a few known pure
// tones, or some other sound. Only the left channel is analysed.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

constexpr int kRecordingRate = 48000;
constexpr int kWindowFrames = kRecordingRate / 100;
constexpr int kSilence = -1;
constexpr int kOtherSound = -2;

struct Segment {
    int tone;        // index into the frequencies, kSilence or kOtherSound
    int64_t start;   // first frame in the recording
    int64_t frames;

    int64_t end() const { return start + frames; }
    int ms() const { return int(frames * 1000 / kRecordingRate); }
};

// Takes a recording piece by piece, as it grows.
class ToneTracker {
public:
    explicit ToneTracker(std::vector<double> frequencies);

    // Appends interleaved stereo samples.
    void feed(const std::vector<float>& stereo);
    // Frames fed so far.
    int64_t frames() const { return m_frames; }
    // The runs of whole windows so far; the last may still grow.
    const std::vector<Segment>& segments() const { return m_segments; }

private:
    int classify(const float* window) const;

    std::vector<double> m_frequencies;
    std::vector<float> m_pending;   // left channel of an unfinished window
    std::vector<Segment> m_segments;
    int64_t m_frames = 0;
};

// The whole recording as runs.
std::vector<Segment> segments(const std::vector<float>& stereo, const std::vector<double>& frequencies);

// The tones among the runs, in order, without silences, other sounds and the
// blips of one or two windows where one sound gives way to another.
std::vector<Segment> tonesOnly(const std::vector<Segment>& runs);

// "1 (500 ms at 2.31 s), -, 2 (...)" for failure messages; silence is "-".
std::string describe(const std::vector<Segment>& runs);

}
