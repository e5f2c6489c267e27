#pragma once
// AudioOutput over PulseAudio's native asynchronous API (PipeWire serves it too).
//
// One instance serves every file its owner opens. It keeps one
// pa_threaded_mainloop for its lifetime and one context while the server
// answers; an open() that finds the context failed makes a new one, so a
// server that comes back is reached by the next open. It also keeps its
// stream between opens: an open with the format of the stream it has takes
// that stream over, so an entry that ended by itself runs on, sample for
// sample, into the next. Any other format gets a new stream, which stays
// silent until the old one's last frames have been heard.
//
// The public methods run on the UI thread and take the mainloop lock for every
// libpulse call; the callbacks run on the mainloop's thread with that lock
// held, never block and only copy samples, fire timers or report to the
// listener.
//
// Positions are stream frames, counted from the stream's creation: what was
// queued (the write index), where the current start's data begins, and what
// the server reports as heard (its interpolated playback time).
//
// Timers run only while there is something to play, and once more when a
// file closes: a stream that is corked (paused, stopped, or done with its last
// entry) asks nothing of the server and of this process. One that no open
// takes over is freed.

#include "platform/media/AudioOutput.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class PulseOutput final : public AudioOutput {
public:
    PulseOutput() = default;
    // Silences whatever still plays (a short fade), frees the streams, the
    // connection and the mainloop.
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    void open(const AudioFormat& format, SampleSource& source, OutputListener& listener) override;
    void start() override;
    int64_t drop() override;
    int64_t playedFrames() override;
    void close() override;
    void abandon() override;

    // Target length of the server-side buffer; takes effect with the next new
    // stream. Of it, a server that follows the request (ALSA with timer-based
    // scheduling, the null sink) keeps (ms - ms/4) / 2 in the device's buffer
    // and wakes about that often; the rest waits in the stream. Stop, Pause and
    // Next do not wait for it: drop() rewrites what is queued and the server
    // rewinds.
    void setBufferMs(int ms) { m_bufferMs = ms; }

private:
    // What the output does for the open file. Closed: no file open (a stream
    // may still be playing the previous entry's last frames). Ending: the
    // source is exhausted and everything is queued; outputDrained() follows
    // shortly before the last frame is heard, and the phase becomes Ended.
    // Dropping: drop() fades out and empties the queue; nothing is pulled.
    enum class Phase { Closed, Idle, Playing, Ending, Ended, Dropping, Lost };

    // Mainloop thread (lock held).
    static void onContextState(pa_context* c, void* self);
    static void onStreamState(pa_stream* s, void* self);
    static void onWriteRequest(pa_stream* s, size_t nbytes, void* self);
    static void onPlayingChanged(pa_stream* s, void* self);
    static void onSignal(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onOperationDone(pa_stream* s, int success, void* self);
    static void onTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    void fill();
    void checkEnd();
    void endTail();
    void endRetired();
    void release();
    void requestTiming();
    void reportLost(OutputFault fault, const std::string& reason);

    // Lock held.
    void startTimer(pa_time_event*& event, int64_t whenUs);
    void stopTimer(pa_time_event*& event);
    void stopTimers();
    int64_t heardFrame();                  // the stream frame heard now
    int64_t heardLocked();                 // frames heard since start, clamped to [last value, written]
    int64_t framesToUs(int64_t frames) const;
    int64_t tailUs(int64_t heard) const;
    template <class Pred> bool waitLocked(Pred done, int timeoutMs);
    bool runOperation(pa_operation* op, int timeoutMs);
    void connectLocked(int timeoutMs);
    void createStreamLocked(const AudioFormat& format, int timeoutMs);
    void writeSilence(int64_t frames);
    int64_t fadeOutLocked();
    void corkAndFlushLocked();
    void retireLocked();
    void freeStream(pa_stream*& stream);
    void releaseLocked();
    [[noreturn]] void fail(OutputFault fault, const std::string& text);

    int m_bufferMs = 600;
    std::atomic<bool> m_abandoned{false};
    SampleSource* m_source = nullptr;
    OutputListener* m_listener = nullptr;

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;

    // Everything below is guarded by the mainloop lock.
    pa_stream* m_stream = nullptr;   // the stream the next start() plays on
    AudioFormat m_format;            // its format
    size_t m_frameBytes = 0;
    pa_stream* m_retired = nullptr;  // a stream of another format playing its last frames
    bool m_waitForRetired = false;   // m_stream stays corked until m_retired is done

    pa_time_event* m_retryEvent = nullptr;   // the source was momentarily empty
    pa_time_event* m_endEvent = nullptr;     // when to report the end
    pa_time_event* m_tailEvent = nullptr;    // when the last entry's tail has been heard
    pa_time_event* m_retiredEvent = nullptr; // when m_retired's tail has been heard
    pa_time_event* m_timingEvent = nullptr;  // next timing update while playing
    pa_time_event* m_releaseEvent = nullptr; // no open took over the corked stream
    int m_timingIntervalMs = 0;

    Phase m_phase = Phase::Closed;
    bool m_lostReported = false;
    bool m_corked = true;
    int64_t m_queued = 0;        // stream frame where the next write goes
    int64_t m_dataEnd = -1;      // stream frame after the last entry's last frame while
                                 // only its silent pad follows; -1 otherwise
    int64_t m_startFrame = 0;    // stream frame where this start's data begins
    int64_t m_written = 0;       // frames written since start
    int64_t m_heard = 0;         // last reported heard frames since start
    int64_t m_endDeadlineUs = 0; // report the end by then even if the clock lags
    bool m_drainReported = false;
    bool m_seekToStart = false;  // the next write goes exactly to m_startFrame

    // Copy of what was written, indexed by stream frame modulo its size, so
    // drop() can rewrite the part about to be heard as a fade.
    std::vector<float> m_history;
    int64_t m_historyFrames = 0;
};
