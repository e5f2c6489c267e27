#include "tests/support/HeardTones.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace testing_support {

namespace {

// Below this mean square (an RMS of about -30 dBFS) a window is silent.
constexpr double kLoud = 1e-3;
// A pure tone puts all of a window's energy at its frequency; a window that
// holds it only in part, or holds two, gets the share it fills.
constexpr double kPure = 0.5;

// |X(freq)|^2 of the window (Goertzel).
double power(const float* window, double freq)
{
    const double k = 2 * std::cos(2 * std::numbers::pi * freq / kRecordingRate);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < kWindowFrames; ++i) {
        const double s = window[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

} // namespace

ToneTracker::ToneTracker(std::vector<double> frequencies) : m_frequencies(std::move(frequencies)) {}

int ToneTracker::classify(const float* window) const
{
    double energy = 0;
    for (int i = 0; i < kWindowFrames; ++i)
        energy += double(window[i]) * window[i];
    if (energy / kWindowFrames <= kLoud)
        return kSilence;
    // For a sine that fills the window, |X|^2 = (A N / 2)^2 and the energy is
    // A^2 N / 2, so their ratio, scaled by N / 2, is 1.
    int best = kOtherSound;
    double bestShare = kPure;
    for (size_t t = 0; t < m_frequencies.size(); ++t) {
        const double share = power(window, m_frequencies[t]) / (energy * kWindowFrames / 2);
        if (share > bestShare) {
            bestShare = share;
            best = int(t);
        }
    }
    return best;
}

void ToneTracker::feed(const std::vector<float>& stereo)
{
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
        m_pending.push_back(stereo[i]);
        if (m_pending.size() < size_t(kWindowFrames))
            continue;
        const int tone = classify(m_pending.data());
        const int64_t start = m_segments.empty() ? 0 : m_segments.back().end();
        if (!m_segments.empty() && m_segments.back().tone == tone)
            m_segments.back().frames += kWindowFrames;
        else
            m_segments.push_back({tone, start, kWindowFrames});
        m_pending.clear();
    }
    m_frames += int64_t(stereo.size() / 2);
}

std::vector<Segment> segments(const std::vector<float>& stereo, const std::vector<double>& frequencies)
{
    ToneTracker tracker(frequencies);
    tracker.feed(stereo);
    return tracker.segments();
}

std::vector<Segment> tonesOnly(const std::vector<Segment>& runs)
{
    std::vector<Segment> tones;
    for (const Segment& s : runs)
        if (s.tone >= 0 && s.frames > 2 * kWindowFrames)
            tones.push_back(s);
    return tones;
}

std::string describe(const std::vector<Segment>& runs)
{
    std::string text;
    for (const Segment& s : runs) {
        char item[64];
        const char* what = s.tone == kSilence ? "-" : s.tone == kOtherSound ? "?" : nullptr;
        if (what)
            std::snprintf(item, sizeof item, "%s (%d ms at %.2f s)", what, s.ms(), double(s.start) / kRecordingRate);
        else
            std::snprintf(item, sizeof item, "%d (%d ms at %.2f s)", s.tone, s.ms(), double(s.start) / kRecordingRate);
        text += (text.empty() ? "" : ", ") + std::string(item);
    }
    return text;
}

}
