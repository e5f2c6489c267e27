#pragma once
// AudioOutput over PulseAudio's native asynchronous API; PipeWire serves the
// same protocol through pipewire-pulse. Threads and ownership: AudioOutput.h
// (the commands run on the output's command thread; the callbacks on the
// mainloop's thread, with its lock held, and never block).
//
// One instance serves every file its owner opens: one pa_threaded_mainloop for
// its lifetime, one connection while the server answers (an open that finds
// it failed makes a new one), and one stream at one fixed format, stereo float
// at the default sink's rate. Every entry is converted to it on its way in
// (FrameConverter: nothing is changed where the entry has that format), so an
// entry runs on, sample for sample, into the next whatever their formats, and
// an entry of a single frame is heard like any other. Positions stay in the
// entry's own frames.
//
// What is queued, and how a drop fades. What each server takes back, and
// what it plays of a queue, is written in PulseServerRules.h; this output
// reads those rules, chosen when it connects, and branches on nothing else.
// - The stream keeps the rules' write-ahead queued.
// - A drop rewrites the queue from the first frame the server still takes
//   back (just ahead of what is heard on PulseAudio, whose sinks rewind; a
//   block beyond what it has handed on through pipewire-pulse), by the
//   stream's timing fresh from the server and twice the round trip just
//   measured: the fade, taken from what was written there (the history),
//   then silence over everything after it. Frames the server has already
//   played or handed on are never rewritten.
// - Where too little is queued for that, the fade of the next frames goes
//   after the queue.
// The drop then waits until the fade is due (on pipewire-pulse: handed on),
// and corks and flushes.
//
// Ends are told by the stream's own clock, never by a timer's guess: the end
// of an entry is reported kEndLeadMs before its last frame is heard, a
// stream whose data ran out plays a silent pad (long enough for a server
// whose clock runs a block ahead of what it has passed on) and is corked only
// once its clock has passed the pad.

#include "platform/media/format/AudioOutput.h"
#include "platform/media/output/FrameConverter.h"
#include "platform/media/output/PulseServerRules.h"

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PulseOutput final : public AudioOutput {
public:
    PulseOutput() = default;
    // Silences whatever still plays (a short fade), frees the stream, the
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

    // The write-ahead, in ms, whatever the server; takes effect with the next
    // new stream. Longer costs fewer wake-ups.
    void setBufferMs(int ms) { m_writeAheadOverrideMs = ms; }

    // What the last drop's rewrite started from, in frames since the start
    // (as playedFrames()): the frame heard when it asked the server, and how
    // far the server may play on before the rewrite reaches it (twice the
    // round trip it measured). The fade then begins kRewriteMarginMs after
    // both on PulseAudio, a block beyond what was handed on through
    // pipewire-pulse. heard is -1 when the last drop did not rewrite.
    struct Rewrite {
        int64_t heard = -1;
        int64_t late = 0;
    };
    Rewrite lastRewrite();

    static constexpr int kRewriteMarginMs = 10;
    static constexpr int kEndLeadMs = 60;

private:
    // What the output does for the open file. Closed: no file open (the
    // stream may still be playing the last entry's last frames). Ending: the
    // source is exhausted and all of it is queued; the end is not reported
    // yet. Fading: drop() is writing and waiting for its fade. Drained:
    // reported; a start() runs on from it.
    enum class State { Closed, Idle, Playing, Ending, Fading, Drained, Lost };

    // The stream, in its own frames (stereo at m_rate), counted from its creation.
    struct Stream {
        pa_stream* stream = nullptr;
        int rate = 0;
        bool corked = true;
        int64_t queued = 0;     // where the next write goes
        int64_t writeIndex = 0; // where the server's write index is (queued, or after it for a rewrite)
        int64_t dataEnd = -1;   // after the last frame of an entry that ended, until heard
        int64_t padEnd = -1;    // after the silent pad that follows dataEnd, once written
        int64_t lastHeard = -1; // the clock when the tail was last looked at
        int64_t clockFloor = 0; // the clock after a flush, which it never goes back from
        int64_t lastRead = -1;  // the server's read index at the last timing update
        std::array<int64_t, 3> steps{}; // its last steps between updates (0: none yet)
        explicit operator bool() const { return stream != nullptr; }
    };

    class LoopLock;

    // Mainloop thread (lock held).
    static void onContextState(pa_context* c, void* self);
    static void onStreamState(pa_stream* s, void* self);
    static void onWriteRequest(pa_stream* s, size_t nbytes, void* self);
    static void onServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self);
    static void onSinkEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void onSinkListed(pa_context* c, const pa_sink_info* info, int eol, void* self);
    static void onTick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onRelease(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onSignal(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onOperationDone(pa_stream* s, int success, void* self);
    static void onTiming(pa_stream* s, int success, void* self);
    void noteSteps();
    void tick();
    void raisePriority();
    void fill();
    void reportDrainedIfDue();
    bool tendTail(bool mayContinue);
    bool tailLow();
    int64_t blockFrames() const;
    int64_t handedOnBlockFrames() const;
    int64_t padFrames(int ms, int beyondMs) const;
    void reportLost(OutputFault fault, const std::string& reason);

    // Lock held.
    void scheduleTick(int ms);
    int writeAheadMs() const;
    void requestTiming();
    int64_t heardFrame() const;   // the stream frame heard now, -1 while unknown
    int64_t heardLocked();        // frames heard since start, clamped to [last value, written]
    int64_t passedOnFrame(int freshMs = 0);
    int64_t toEntryFrames(int64_t streamFrames) const;
    void write(const float* frames, int64_t count);
    void writeSilence(int64_t count);
    void writeConverterTail();
    void cork(bool on);
    int64_t msFrames(int ms) const { return static_cast<int64_t>(m_stream.rate) * ms / 1000; }
    template <class Pred> bool waitLocked(Pred done, int timeoutMs);
    bool runOperation(pa_operation* op, int timeoutMs);
    void connectLocked(int timeoutMs);
    void createStreamLocked(int timeoutMs);
    bool sinkListedLocked(int timeoutMs);
    int64_t freshHeardFrame(int64_t& lateFrames);
    bool fadeByRewriteLocked();
    void fadeAfterQueueLocked(bool ended);
    void dropLocked();
    void corkAndFlushLocked();
    void freeStream();
    void releaseLocked();
    [[noreturn]] void fail(OutputFault fault, const std::string& text);

    int m_writeAheadOverrideMs = 0;
    PulseServerRules m_rules;      // the connected server's, from open() (mainloop lock)
    bool m_priorityAsked = false;  // mainloop thread
    std::atomic<bool> m_abandoned{false};
    pa_threaded_mainloop* m_loop = nullptr;

    // Everything below is guarded by the mainloop lock.
    pa_context* m_context = nullptr;
    std::string m_defaultSink;
    int m_sinkRate = 0;
    // Sinks: a listing after a sink went counts them; none left sets
    // m_noSink (until a sink comes), and a play under way is lost.
    int m_sinksListed = 0;
    bool m_noSink = false;
    SampleSource* m_source = nullptr;
    OutputListener* m_listener = nullptr;
    Stream m_stream;
    pa_time_event* m_tick = nullptr;  // runs while the stream plays
    pa_time_event* m_release = nullptr;
    int64_t m_lastTimingUs = 0;
    int64_t m_drainedAtUs = 0;        // when the end was last reported
    bool m_sourceBehind = false;      // the last fill found the source momentarily empty

    State m_state = State::Closed;
    std::unique_ptr<FrameConverter> m_converter;
    int64_t m_startFrame = 0;  // stream frame where this start's data begins
    int64_t m_written = 0;     // entry frames pulled since start
    int64_t m_heard = 0;       // entry frames heard since start, as last reported
    std::vector<float> m_input, m_converted;
    // What was written, by stream frame modulo its size: a drop on PulseAudio
    // fades from it.
    std::vector<float> m_history;
    int64_t m_historyFrames = 0;
    Rewrite m_lastRewrite;
};

// The output that plays through the desktop's sound server (PulseAudio's
// native protocol; PipeWire serves it too).
std::unique_ptr<AudioOutput> makePulseOutput();
