#pragma once
// What an end-to-end test hears: the recording of a private sound server,
// read as it grows and reduced to runs of known tones (HeardTones.h). Use from
// the test's thread.

#include "tests/support/HeardTones.h"
#include "tests/support/TestSound.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using testing_support::Segment;

class Ear {
public:
    Ear(PulseServer& server, const std::vector<double>& frequencies)
        : m_recorder(server), m_tracker(frequencies)
    {
    }
    Ear(testing_support::TestSound& sound, const std::vector<double>& frequencies)
        : m_recorder(sound), m_tracker(frequencies)
    {
    }

    bool running() const { return m_recorder.running(); }

    // The frames recorded so far: "now" on the recording's clock.
    int64_t now()
    {
        m_tracker.feed(m_recorder.samplesFrom(m_tracker.frames()));
        const int64_t recorded = m_tracker.frames();
        m_lead = std::max(m_lead, recorded - elapsedFrames());
        return recorded;
    }

    // The moment a command is given, as two frames of the recording. On a
    // loaded machine the recorder falls behind the sink, by most of a second
    // at times, so what has been recorded by then is too early to time a
    // command's effect from; `sink` is the sink's own frame by then, read off
    // the steady clock at the recorder's least lag seen. A tone the command
    // starts begins after `recorded` (begunAfter); how soon it takes effect
    // counts from `sink`.
    struct Moment {
        int64_t recorded;
        int64_t sink;
    };
    Moment moment()
    {
        const int64_t recorded = now();
        return {recorded, std::max(recorded, elapsedFrames() + m_lead)};
    }

    const std::vector<Segment>& runs()
    {
        now();
        return m_tracker.segments();
    }

    std::string heard() { return testing_support::describe(runs()); }

    // Whether run s began after moment m. Runs are cut at whole windows
    // (HeardTones.h), and by m every window before the one that holds frame
    // m.recorded had been recorded whole: a sound that starts at or after
    // that frame is dated from the start of that window at the earliest, and
    // a run dated before it was sounding before m.
    static bool begunAfter(const Segment& s, const Moment& m)
    {
        return s.start >= m.recorded - m.recorded % testing_support::kWindowFrames;
    }

    // The first tone begun after moment m (begunAfter), once it has sounded
    // for minMs or has ended; a kSilence segment when none comes in time.
    Segment nextTone(const Moment& m, int minMs = 60, int timeoutMs = 4000)
    {
        return firstTone([m](const Segment& s) { return begunAfter(s, m); }, minMs, timeoutMs);
    }

    // The first tone begun after the run `before`, likewise.
    Segment toneAfter(const Segment& before, int minMs = 60, int timeoutMs = 4000)
    {
        return firstTone([&before](const Segment& s) { return s.start > before.start; }, minMs, timeoutMs);
    }

    // Records for ms.
    void listen(int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        now();
    }

    // The run that began at s.start, as it stands now.
    Segment settled(const Segment& s)
    {
        for (const Segment& r : runs())
            if (r.start == s.start)
                return r;
        return s;
    }

    // True when nothing sounds in [from, to), but for the window at either
    // end where a tone that ends or starts there fills it in part.
    bool silent(int64_t from, int64_t to)
    {
        from += testing_support::kWindowFrames;
        to -= testing_support::kWindowFrames;
        for (const Segment& r : runs())
            if (r.tone != testing_support::kSilence && r.end() > from && r.start < to)
                return false;
        return true;
    }

    // The end of the last sound, 0 when there was none.
    int64_t lastSoundEnd()
    {
        int64_t end = 0;
        for (const Segment& r : runs())
            if (r.tone != testing_support::kSilence)
                end = r.end();
        return end;
    }

private:
    template <class Begun>
    Segment firstTone(Begun&& begun, int minMs, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::vector<Segment>& all = runs();
            for (const Segment& s : testing_support::tonesOnly(all))
                if (begun(s) && (s.frames >= int64_t(minMs) * testing_support::kRecordingRate / 1000 || s.end() < all.back().end()))
                    return s;
            if (std::chrono::steady_clock::now() >= deadline)
                return {testing_support::kSilence, all.empty() ? 0 : all.back().end(), 0};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    int64_t elapsedFrames() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start)
                   .count()
            * testing_support::kRecordingRate / 1000000;
    }

    testing_support::TestSound::Recorder m_recorder;
    testing_support::ToneTracker m_tracker;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    int64_t m_lead = std::numeric_limits<int64_t>::min() / 2;
};
