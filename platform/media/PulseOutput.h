#pragma once
// AudioOutput over PulseAudio's native asynchronous API; PipeWire serves the
// same protocol through pipewire-pulse. Threads and ownership: AudioOutput.h
// (the commands run on the output's command thread; the callbacks on the
// mainloop's thread, with its lock held, and never block).
//
// One instance serves every file its owner opens: one pa_threaded_mainloop for
// its lifetime, one connection while the server answers (an open that finds
// it failed makes a new one), and its stream from open to open, so that an
// entry that ended by itself runs on, sample for sample, into the next of the
// same format. Another format gets a stream of its own, which starts once the
// streams before it have been heard to their last frame: short entries of
// their own formats wait their turn, none is skipped.
//
// Nothing written to the server is ever rewritten, since pipewire-pulse
// cannot take back what it has passed on. The stream keeps only a short
// write-ahead queued (kWriteAheadMs), and a drop writes its fade of the next
// frames right after it, so the fade is heard within the write-ahead whatever
// the server (pipewire-pulse, which hands its graph whole blocks, gets a
// little more).
//
// Ends are told by the stream's own clock, never by a timer's guess: a
// stream whose data ran out plays a silent pad (long enough for a server whose
// clock runs a block ahead of what it has passed on) and is corked or freed
// only once its clock has passed the pad.

#include "platform/media/AudioOutput.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <deque>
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
    int endLeadMs() const override { return kEndLeadMs; }

    // The write-ahead, in ms; takes effect with the next new stream. Longer
    // costs fewer wake-ups and makes Stop, Pause and Next slower to be heard.
    void setBufferMs(int ms) { m_writeAheadMs = ms; }

    static constexpr int kWriteAheadMs = 30;
    static constexpr int kPipeWireWriteAheadMs = 120;
    static constexpr int kEndLeadMs = 60;

private:
    // What the output does for the open file. Closed: no file open (a stream
    // may still be playing the last entry's last frames). Draining: the source
    // is exhausted and everything is written; a start() runs on from it.
    // Fading: drop() is writing and waiting for its fade.
    enum class State { Closed, Idle, Playing, Fading, Draining, Lost };

    // A stream and where its frames stand, in frames from its creation.
    struct Stream {
        pa_stream* stream = nullptr;
        AudioFormat format;
        size_t frameBytes = 0;
        bool corked = true;
        int64_t queued = 0;    // where the next write goes
        int64_t dataEnd = -1;  // after the last frame of an entry that ended on it, until heard
        int64_t padEnd = -1;   // after the silent pad that follows dataEnd, once written
        int64_t lastHeard = -1; // the clock when the tail was last looked at
        explicit operator bool() const { return stream != nullptr; }
    };

    class LoopLock;

    // Mainloop thread (lock held).
    static void onContextState(pa_context* c, void* self);
    static void onStreamState(pa_stream* s, void* self);
    static void onWriteRequest(pa_stream* s, size_t nbytes, void* self);
    static void onServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void onTick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onRelease(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onSignal(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onOperationDone(pa_stream* s, int success, void* self);
    void tick();
    void raisePriority();
    void fill();
    bool tendTail(Stream& s, bool mayContinue);
    void reportLost(OutputFault fault, const std::string& reason);

    // Lock held.
    void ensureTick();
    int writeAheadMs() const;
    void requestTiming(Stream& s);
    int64_t heardFrame(const Stream& s) const;   // the stream frame heard now, -1 while unknown
    int64_t heardLocked();                       // frames heard since start, clamped to [last value, written]
    void write(Stream& s, const float* samples, int64_t frames);
    void writeSilence(Stream& s, int64_t frames);
    void cork(Stream& s, bool on);
    int64_t msFrames(const Stream& s, int ms) const;
    template <class Pred> bool waitLocked(Pred done, int timeoutMs);
    bool runOperation(pa_operation* op, int timeoutMs);
    void connectLocked(int timeoutMs);
    Stream createStreamLocked(const AudioFormat& format, int timeoutMs);
    void dropLocked();
    void corkAndFlushLocked(Stream& s);
    void retireLocked();
    void freeStream(Stream& s);
    void releaseLocked();
    [[noreturn]] void fail(OutputFault fault, const std::string& text);

    int m_writeAheadMs = kWriteAheadMs;
    bool m_onPipeWire = false;   // the server is pipewire-pulse
    bool m_priorityAsked = false;  // mainloop thread
    std::atomic<bool> m_abandoned{false};
    pa_threaded_mainloop* m_loop = nullptr;

    // Everything below is guarded by the mainloop lock.
    pa_context* m_context = nullptr;
    SampleSource* m_source = nullptr;
    OutputListener* m_listener = nullptr;
    Stream m_stream;                  // the stream the next start() plays on
    std::deque<Stream> m_retired;     // streams of other formats still to be heard, in order
    pa_time_event* m_tick = nullptr;  // runs while a stream plays
    pa_time_event* m_release = nullptr;
    int64_t m_lastTimingUs = 0;

    State m_state = State::Closed;
    int64_t m_startFrame = 0;  // stream frame where this start's data begins
    int64_t m_written = 0;     // frames written since start
    int64_t m_heard = 0;       // last reported heard frames since start
    std::vector<float> m_scratch;
};
