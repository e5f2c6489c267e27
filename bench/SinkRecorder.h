#pragma once
// Records what a sink plays, through its monitor, as 48 kHz stereo float, and
// tells when each recorded frame was played at the sink on CLOCK_MONOTONIC.
//
// A PulseAudio record stream with 10 ms fragments that asks for that latency
// (so the null sink renders at most that far ahead); each fragment is stamped
// on arrival, and the stream's latency (negative for a monitor: the sink
// renders ahead of playing) maps it to the time the sink plays it. The sink
// plays at a steady rate, so frame k plays at offset + k / 48000; offset is
// the median over the fragments of a stretch of recording, and the spread of
// the fragments around it is the instrument's own error.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pw_thread_loop;
struct pw_stream;

namespace bench {

class SinkRecorder {
public:
    static constexpr int kRate = 48000;
    static constexpr int kFragmentMs = 10;

    // Connects to `server` and records `source`; throws std::runtime_error.
    // (Through pipewire-pulse its 10 ms fragments would pull the graph down
    // to 256-frame blocks.)
    SinkRecorder(const std::string& server, const std::string& source = "null.monitor");
    // Records the null sink of the PipeWire whose runtime folder is
    // `runtimeDir` natively: a capture stream of the sink that asks for no
    // latency, so that it never sets the graph's block size; each block is
    // stamped with its graph cycle's time and the stream's delay
    // (pw_stream_get_time_n), whatever the block size.
    explicit SinkRecorder(const char* runtimeDir);
    ~SinkRecorder();
    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;

    // Frames recorded so far.
    int64_t frames() const;
    // A copy of the samples (interleaved stereo) from frame `from` on.
    std::vector<float> samples(int64_t from = 0) const;

    struct Clock {
        double offset = 0;    // frame k plays at offset + k / kRate
        double spread = 0;    // half the spread between the 10th and 90th percentile, s
        bool valid = false;
    };
    // The clock fitted to the fragments that arrived between t0 and t1.
    Clock clock(double t0, double t1) const;

    // Analysis of a recording (interleaved stereo), frame indexes. A frame is
    // sound when either channel exceeds `threshold` in magnitude.
    static int64_t firstSound(const std::vector<float>& s, int64_t from, float threshold = 1e-3f);
    // The first frame from `from` on that begins a run of at least `runFrames`
    // silent frames; -1 if none.
    static int64_t firstSilence(const std::vector<float>& s, int64_t from, int64_t runFrames, float threshold = 1e-3f);

    // For a sound that starts with a linear rise over rampMs: how many ms of
    // that rise are missing before frame `sound` (the level is the peak 50 to
    // 70 ms later). About ±1 ms for tones above 400 Hz.
    static double missingOnsetMs(const std::vector<float>& s, int64_t sound, double rampMs);

private:
    static void onState(pa_stream* s, void* self);
    static void onContext(pa_context* c, void* self);
    static void onRead(pa_stream* s, size_t bytes, void* self);
    static void onProcess(void* self);

    struct Stamp {
        int64_t frame;      // first frame of the fragment
        double arrival;
        double latency;     // s; negative: the sink plays it later than it arrived
    };

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    pw_thread_loop* m_pwLoop = nullptr;
    pw_stream* m_pwStream = nullptr;
    mutable std::mutex m_mutex;
    std::vector<float> m_samples;
    std::vector<Stamp> m_stamps;
};

}
