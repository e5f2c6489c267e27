#pragma once
// AudioOutput over PulseAudio's native asynchronous API (PipeWire serves it too).
//
// Each instance owns one pa_threaded_mainloop, one context and one stream; a new
// open() always makes a new context, so a server that comes back is reached by
// the next open. The public methods run on the UI thread and take the mainloop
// lock for every libpulse call; the callbacks run on the mainloop's thread with
// that lock held, never block and only copy samples or report to the listener.
//
// Positions: the stream's byte index counts from its creation. m_startIndex is
// the write index at start(); frames heard since start are the stream's
// (interpolated) playback time minus that index, never more than were written.

#include "platform/media/AudioOutput.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

class PulseOutput final : public AudioOutput {
public:
    PulseOutput() = default;
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    void open(const AudioFormat& format, SampleSource& source, OutputListener& listener) override;
    void start() override;
    int64_t drop() override;
    int64_t playedFrames() override;
    void close() override;

    // Target length of the server-side buffer; open() uses the value set before it.
    void setBufferMs(int ms) { m_bufferMs = ms; }

private:
    enum class Phase { Closed, Idle, Playing, Draining, Dropping, Lost };

    // Mainloop thread (lock held).
    static void onContextState(pa_context* c, void* self);
    static void onStreamState(pa_stream* s, void* self);
    static void onWriteRequest(pa_stream* s, size_t nbytes, void* self);
    static void onDrained(pa_stream* s, int success, void* self);
    static void onRetry(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onDrainCheck(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onSignal(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onOperationDone(pa_stream* s, int success, void* self);
    void fill();
    // Lock held. Queues `frames` of silence; they count as neither written nor heard.
    void writeSilence(int64_t frames);
    void scheduleRetry(pa_time_event*& event, pa_time_event_cb_t cb, int ms);
    void reportLost(const std::string& reason);
    void finishDrain();

    // Lock held. Heard frames since start, clamped to [last value, written].
    int64_t heardLocked();
    // Lock held. Waits until done() or timeoutMs passes; false on time-out.
    template <class Pred> bool waitLocked(Pred done, int timeoutMs);
    bool runOperation(pa_operation* op, int timeoutMs);
    void silenceAndFlushLocked();
    void releaseLocked();
    [[noreturn]] void fail(const std::string& text);

    int m_bufferMs = 300;
    AudioFormat m_format;
    size_t m_frameBytes = 0;
    SampleSource* m_source = nullptr;
    OutputListener* m_listener = nullptr;

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    pa_time_event* m_retryEvent = nullptr;
    pa_time_event* m_drainCheckEvent = nullptr;

    // Guarded by the mainloop lock.
    Phase m_phase = Phase::Closed;
    bool m_lostReported = false;
    bool m_closing = false;
    int64_t m_startIndex = 0;     // stream byte index where this start's data begins
    int64_t m_written = 0;        // frames written since start
    int64_t m_heard = 0;          // last reported heard frames since start
    int64_t m_drainDeadlineUs = 0;
    bool m_drainReported = false; // outputDrained() went out for this start
    // Copy of what was written, indexed by frame since start modulo its size,
    // so drop() can rewrite the part about to be heard as a fade.
    std::vector<float> m_history;
    int64_t m_historyFrames = 0;
};
