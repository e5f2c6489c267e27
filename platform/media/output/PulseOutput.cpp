#include "platform/media/output/PulseOutput.h"

#include "platform/media/output/Fade.h"
#include "platform/media/output/OutputRules.h"

#include <pulse/rtclock.h>


#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr int kChannels = FrameConverter::kOutputChannels;
constexpr size_t kFrameBytes = sizeof(float) * kChannels;
constexpr int kFallbackRate = 48000;      // when the default sink's rate is not known

constexpr const char* kNoSink = "the sound server has no output device";
constexpr int kOperationTimeoutMs = 300;  // cork, flush, timing updates after a drop
constexpr int kStreamRemovalMs = 100;     // a closing connection waits this long for its stream's removal
constexpr int kDropPadMs = 30;            // silence after a fade, for a clock that runs ahead
constexpr int kDropGuardMs = 15;          // ... of which this much is heard before the cork
constexpr int kRewriteGuardMs = 1;        // a rewritten fade is due this long after the clock says
constexpr int kRewriteTimingMs = 2;       // timing updates this often while pipewire-pulse takes a fade
constexpr int kTailPadMs = 60;            // silence after the last entry's end: lets a server's
                                          // resampler and graph pass the last frames on; more than
                                          // one pipewire block (2048 frames at 44.1 kHz)
constexpr int kTailLowMs = 5;             // the pad goes in once this little of the data is left
constexpr int kTailSlackMs = 20;          // a tail counts as heard this far into its pad
constexpr int kTickMs = 10;               // near an end, or while the source is behind
constexpr int kTimingMs = 50;             // timing updates then, at most this far apart
constexpr int kSlowTickMs = 1000;         // otherwise, on PulseAudio itself (its requests fill the queue)
constexpr int kReleaseMs = 1000;          // a corked stream outlives its file this long, for the next open
constexpr int kHistoryMarginMs = 100;     // the history beyond the queue (createStreamLocked)
constexpr int kPrebufMs = 60;           // a stream plays once this much is queued: entries of a few
                                          // frames wait for those that follow (at most the end's lead)

// The server's times are byte positions converted to microseconds and
// rounded down; rounding to the nearest frame gets the position back exactly.
int64_t usecToFrames(pa_usec_t usec, int rate)
{
    return static_cast<int64_t>(usec / 1000000 * static_cast<pa_usec_t>(rate)
                                + (usec % 1000000 * static_cast<pa_usec_t>(rate) + 500000) / 1000000);
}

pa_usec_t framesToUsec(int64_t frames, int rate)
{
    return frames <= 0 ? 0 : static_cast<pa_usec_t>(frames) * 1000000 / static_cast<pa_usec_t>(rate);
}

void unrefOperation(pa_operation* op)
{
    if (op)
        pa_operation_unref(op);
}

} // namespace

// The mainloop lock, held for a scope.
class PulseOutput::LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

std::unique_ptr<AudioOutput> makePulseOutput()
{
    return std::make_unique<PulseOutput>();
}

PulseOutput::~PulseOutput()
{
    if (!m_loop)
        return;
    {
        LoopLock lock(m_loop);
        if ((m_state == State::Playing || m_state == State::Ending) && m_context
            && pa_context_get_state(m_context) == PA_CONTEXT_READY)
            dropLocked();
        m_state = State::Closed;
        m_source = nullptr;
        m_listener = nullptr;
        releaseLocked();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
}

void PulseOutput::abandon()
{
    m_abandoned = true;
    if (m_loop)
        pa_threaded_mainloop_signal(m_loop, 0);
}

// --- waiting -------------------------------------------------------------------

void PulseOutput::onSignal(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    api->time_free(e);
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

template <class Pred>
bool PulseOutput::waitLocked(Pred done, int timeoutMs)
{
    const pa_usec_t deadline = pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    while (!done()) {
        if (m_abandoned)
            return false;
        const pa_usec_t now = pa_rtclock_now();
        if (now >= deadline)
            return false;
        // Wake at least every 2 ms: some conditions (the heard position) change
        // without any callback signalling.
        const pa_usec_t wake = std::min(deadline, now + 2000);
        pa_time_event* tick = pa_context_rttime_new(m_context, wake, onSignal, this);
        pa_threaded_mainloop_wait(m_loop);
        // The tick frees itself when it fires; free it here if something else woke us.
        if (tick && pa_rtclock_now() < wake)
            api->time_free(tick);
    }
    return true;
}

void PulseOutput::onOperationDone(pa_stream*, int, void* self)
{
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->m_loop, 0);
}

bool PulseOutput::runOperation(pa_operation* op, int timeoutMs)
{
    if (!op)
        return false;
    const bool ok = waitLocked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
    if (!ok)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

// --- open / close --------------------------------------------------------------

void PulseOutput::fail(OutputFault fault, const std::string& text)
{
    if (m_stream && pa_stream_get_state(m_stream.stream) != PA_STREAM_READY)
        freeStream();
    if (m_context && pa_context_get_state(m_context) != PA_CONTEXT_READY)
        releaseLocked();
    m_state = State::Closed;
    throw OutputError(fault, text);
}

void PulseOutput::onServerInfo(pa_context*, const pa_server_info* info, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (info && info->server_name)
        out->m_rules = PulseServerRules::forServer(info->server_name);
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

void PulseOutput::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (info && eol == 0)
        out->m_sinkRate = static_cast<int>(info->sample_spec.rate);
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

// pipewire-pulse keeps a stream whose sink went, unplayed; PulseAudio ends
// it. Either way a play with no sink left is lost (NoDevice).
void PulseOutput::onSinkEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK)
        return;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
        out->m_noSink = false;
    } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        out->m_sinksListed = 0;
        if (pa_operation* op = pa_context_get_sink_info_list(c, onSinkListed, out))
            pa_operation_unref(op);
    }
}

void PulseOutput::onSinkListed(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (eol == 0 && info) {
        ++out->m_sinksListed;
    } else if (eol > 0 && out->m_sinksListed == 0) {
        out->m_noSink = true;
        out->reportLost(OutputFault::NoDevice, kNoSink);
    }
}

// Lock held, connected: whether the server lists a sink now; true also when
// it does not say in time (nothing is claimed then).
bool PulseOutput::sinkListedLocked(int timeoutMs)
{
    struct Count {
        PulseOutput* out;
        int sinks = 0;
        static void onSink(pa_context*, const pa_sink_info* info, int eol, void* self)
        {
            auto* count = static_cast<Count*>(self);
            if (eol == 0 && info)
                ++count->sinks;
            pa_threaded_mainloop_signal(count->out->m_loop, 0);
        }
    } count{this};
    if (!runOperation(pa_context_get_sink_info_list(m_context, &Count::onSink, &count), timeoutMs))
        return true;
    return count.sinks > 0;
}

void PulseOutput::connectLocked(int timeoutMs)
{
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kAppName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kAppId);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kAppIconName);
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), kAppName, props);
    pa_proplist_free(props);
    if (!m_context)
        fail(OutputFault::NoServer, "cannot create a sound server connection");
    pa_context_set_state_callback(m_context, onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        fail(OutputFault::NoServer, std::string("no sound server: ") + pa_strerror(pa_context_errno(m_context)));
    const bool answered = waitLocked([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))
                                               || pa_context_get_state(m_context) == PA_CONTEXT_READY; },
                                     timeoutMs);
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        fail(answered ? OutputFault::NoServer : OutputFault::NotAnswering,
             answered ? std::string("no sound server: ") + pa_strerror(pa_context_errno(m_context))
                      : "the sound server did not answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
    }
    m_noSink = false;
    pa_context_set_subscribe_callback(m_context, onSinkEvent, this);
    if (pa_operation* op = pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseOutput::createStreamLocked(int timeoutMs)
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<uint32_t>(m_sinkRate);
    spec.channels = kChannels;
    if (!pa_sample_spec_valid(&spec))
        spec.rate = kFallbackRate;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, kPulseMediaRole);
    // Held by m_stream from here, so that a failure below frees it.
    m_stream = Stream{};
    m_stream.stream = pa_stream_new_with_proplist(m_context, "Playback", &spec, &map, props);
    pa_proplist_free(props);
    if (!m_stream.stream)
        fail(OutputFault::Refused,
             std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context)));
    m_stream.rate = static_cast<int>(spec.rate);
    pa_stream_set_state_callback(m_stream.stream, onStreamState, this);
    pa_stream_set_write_callback(m_stream.stream, onWriteRequest, this);

    pa_buffer_attr attr;
    const uint32_t tlength = static_cast<uint32_t>(pa_usec_to_bytes(writeAheadMs() * PA_USEC_PER_MSEC, &spec));
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = tlength;
    attr.minreq = static_cast<uint32_t>(std::max<size_t>(tlength / 4 / kFrameBytes * kFrameBytes, kFrameBytes));
    attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(kPrebufMs * PA_USEC_PER_MSEC, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    // No automatic timing updates: they would go on while the stream is
    // corked. tick() asks for them while something plays.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING
                                                      | PA_STREAM_ADJUST_LATENCY);
    // A server without a sink has nowhere to connect a stream to (PulseAudio
    // says "No such entity", pipewire-pulse "Input/Output error").
    auto refused = [&] {
        const int error = pa_context_errno(m_context);
        if (error == PA_ERR_NOENTITY || !sinkListedLocked(std::min(timeoutMs, kOperationTimeoutMs)))
            fail(OutputFault::NoDevice, kNoSink);
        fail(OutputFault::Refused, std::string("the sound server refused the stream: ") + pa_strerror(error));
    };
    if (pa_stream_connect_playback(m_stream.stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        refused();
    const bool settled =
        waitLocked([&] { return pa_stream_get_state(m_stream.stream) != PA_STREAM_CREATING; }, timeoutMs);
    if (pa_stream_get_state(m_stream.stream) != PA_STREAM_READY) {
        if (settled)
            refused();
        fail(OutputFault::NotAnswering,
             "the sound server did not set up the stream within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
    }

    // The history holds what can still be queued when a rewrite comes, which
    // starts after the frame heard: fill() keeps the write-ahead ahead of the
    // clock, and the server asks for no more than its tlength beyond what it
    // has taken, where PA_STREAM_ADJUST_LATENCY makes the sink's latency and
    // the tlength together the write-ahead asked for (a server that grants a
    // longer tlength is taken at its word). kHistoryMarginMs covers what is
    // written beyond: a conversion's rounding and the tail's pad. A longer
    // queue is faded after its end (fadeAfterQueueLocked).
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(m_stream.stream);
    const int64_t target = std::max<int64_t>(msFrames(writeAheadMs()), granted ? granted->tlength / kFrameBytes : 0);
    m_historyFrames = target + msFrames(kHistoryMarginMs);
    m_history.assign(static_cast<size_t>(m_historyFrames) * kChannels, 0.f);
}

int PulseOutput::writeAheadMs() const
{
    return m_writeAheadOverrideMs > 0 ? m_writeAheadOverrideMs : m_rules.writeAheadMs;
}

void PulseOutput::open(const AudioFormat& format, SampleSource& source, OutputListener& listener)
{
    close();

    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = format.sampleRate > 0 ? static_cast<uint32_t>(format.sampleRate) : 0;
    spec.channels = format.channels > 0 && format.channels <= 255 ? static_cast<uint8_t>(format.channels) : 0;
    if (!playable(format) || !pa_sample_spec_valid(&spec)) {
        throw OutputError(OutputFault::Unplayable, "the sound output cannot play " + std::to_string(format.channels)
                                                    + " channels at " + std::to_string(format.sampleRate) + " Hz");
    }

    if (!m_loop) {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0) {
            if (m_loop)
                pa_threaded_mainloop_free(m_loop);
            m_loop = nullptr;
            throw OutputError(OutputFault::Refused, "cannot start the sound output's thread");
        }
    }
    LoopLock lock(m_loop);
    const pa_usec_t deadline = pa_rtclock_now() + kConnectTimeoutMs * PA_USEC_PER_MSEC;
    auto remainingMs = [&] {
        const pa_usec_t now = pa_rtclock_now();
        return now >= deadline ? 0 : static_cast<int>((deadline - now) / 1000);
    };

    if (m_release && m_context)
        pa_context_rttime_restart(m_context, m_release, PA_USEC_INVALID);
    // A connection that failed cannot be reused, nor can its stream.
    if (m_context && pa_context_get_state(m_context) != PA_CONTEXT_READY)
        releaseLocked();
    if (!m_context) {
        connectLocked(remainingMs());
        m_rules = {};
        runOperation(pa_context_get_server_info(m_context, onServerInfo, this), remainingMs());
        m_sinkRate = 0;
        runOperation(pa_context_get_sink_info_by_name(m_context, "@DEFAULT_SINK@", onSinkInfo, this),
                     remainingMs());
    }
    if (m_stream && pa_stream_get_state(m_stream.stream) != PA_STREAM_READY)
        freeStream();
    // A stream kept from before plays nowhere once the last sink went.
    if (m_noSink)
        fail(OutputFault::NoDevice, kNoSink);
    if (!m_stream)
        createStreamLocked(remainingMs());

    try {
        m_converter = std::make_unique<FrameConverter>(format, m_stream.rate);
    } catch (const std::exception& e) {
        throw OutputError(OutputFault::Unplayable, e.what());
    }
    const int64_t maxIn = std::max<int64_t>(m_converter->maxInputFrames(), int64_t(format.sampleRate) * kFadeMs / 1000 + 1);
    m_input.assign(static_cast<size_t>(maxIn) * static_cast<size_t>(format.channels), 0.f);
    const int64_t maxOut = 2 * std::max(m_converter->toOutputFrames(maxIn), maxIn) + 1024;
    m_converted.assign(static_cast<size_t>(maxOut) * kChannels, 0.f);
    m_source = &source;
    m_listener = &listener;
    m_written = 0;
    m_heard = 0;
    m_state = State::Idle;
}

void PulseOutput::freeStream()
{
    if (!m_stream.stream)
        return;
    pa_stream_set_state_callback(m_stream.stream, nullptr, nullptr);
    pa_stream_set_write_callback(m_stream.stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream.stream);
    pa_stream_unref(m_stream.stream);
    m_stream = Stream{};
}

void PulseOutput::releaseLocked()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    for (pa_time_event** event : {&m_tick, &m_release}) {
        if (*event)
            api->time_free(*event);
        *event = nullptr;
    }
    // The stream goes first, and the connection once the server has removed
    // it: PulseAudio 16 can abort when a client disconnects while its stream
    // is still being played, as the sink's thread lets go of the client's
    // shared blocks while the server's main thread takes them back
    // (memblock.c: "Assertion 'pa_atomic_load(&b->pool->stat.n_imported) > 0'
    // failed"). A server that does not answer is not waited for long.
    if (m_stream && m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY
        && pa_stream_get_state(m_stream.stream) == PA_STREAM_READY) {
        pa_stream* removed = pa_stream_ref(m_stream.stream);
        freeStream();
        waitLocked(
            [&] {
                const pa_stream_state_t state = pa_stream_get_state(removed);
                return state == PA_STREAM_TERMINATED || state == PA_STREAM_FAILED;
            },
            kStreamRemovalMs);
        pa_stream_unref(removed);
    }
    freeStream();
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
}

void PulseOutput::close()
{
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    if (m_state == State::Playing || m_state == State::Ending)
        dropLocked();
    if (m_state == State::Lost)
        freeStream();
    // An entry that ended by itself keeps playing its last frames: tick()
    // corks the stream once they have been heard, unless the next open takes
    // it over first. A corked stream waits a little for that open.
    if (m_stream && m_context) {
        const int64_t when = static_cast<int64_t>(pa_rtclock_now()) + kReleaseMs * 1000;
        if (m_release)
            pa_context_rttime_restart(m_context, m_release, static_cast<pa_usec_t>(when));
        else
            m_release = pa_context_rttime_new(m_context, static_cast<pa_usec_t>(when), onRelease, this);
    }
    m_state = State::Closed;
    m_source = nullptr;
    m_listener = nullptr;
}

void PulseOutput::onRelease(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (out->m_state != State::Closed)
        return;
    if (out->m_stream.dataEnd >= 0 && !out->m_stream.corked) {
        // Still playing its last frames: look again later.
        pa_context_rttime_restart(out->m_context, out->m_release, pa_rtclock_now() + kReleaseMs * 1000);
        return;
    }
    out->freeStream();
}

// --- state callbacks -------------------------------------------------------------

void PulseOutput::onContextState(pa_context* c, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        out->reportLost(OutputFault::NoServer, std::string("the sound server went away: ") + pa_strerror(pa_context_errno(c)));
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

void PulseOutput::onStreamState(pa_stream* s, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (s == out->m_stream.stream && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
        out->reportLost(OutputFault::NoServer, std::string("the sound stream failed: ")
                                                   + pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

void PulseOutput::reportLost(OutputFault fault, const std::string& reason)
{
    // With no file open nobody is told; the next open finds the connection
    // failed and makes a new one. During open() the state is still Closed:
    // open() sees the failure itself.
    if (m_state == State::Closed || m_state == State::Lost)
        return;
    heardLocked(); // the last position the stream's timing knew
    m_state = State::Lost;
    m_listener->outputLost(fault, reason);
}

// --- playing ---------------------------------------------------------------------

// Writes `count` frames where the next write goes (s.queued): where the
// queue ends, or before that for a rewrite; and keeps them in the history.
void PulseOutput::write(const float* frames, int64_t count)
{
    if (count <= 0)
        return;
    Stream& s = m_stream;
    pa_stream_write(s.stream, frames, static_cast<size_t>(count) * kFrameBytes, nullptr,
                    (s.queued - s.writeIndex) * static_cast<int64_t>(kFrameBytes), PA_SEEK_RELATIVE);
    const int64_t kept = std::min(count, m_historyFrames);
    for (int64_t i = count - kept; i < count;) {
        const int64_t slot = (s.queued + i) % m_historyFrames;
        const int64_t n = std::min(count - i, m_historyFrames - slot);
        std::memcpy(&m_history[static_cast<size_t>(slot) * kChannels], frames + i * kChannels,
                    static_cast<size_t>(n) * kFrameBytes);
        i += n;
    }
    s.queued += count;
    s.writeIndex = s.queued;
}

void PulseOutput::writeSilence(int64_t count)
{
    if (count <= 0)
        return;
    const std::vector<float> silence(static_cast<size_t>(count) * kChannels, 0.f);
    write(silence.data(), count);
}

// What the converter still holds at the end of an entry (the resampler's
// delay), written after its frames.
void PulseOutput::writeConverterTail()
{
    const int64_t capacity = static_cast<int64_t>(m_converted.size()) / kChannels;
    for (int i = 0; i < 64; ++i) {
        const int64_t made = m_converter->finish(m_converted.data(), capacity);
        if (made <= 0)
            break;
        write(m_converted.data(), made);
    }
}

void PulseOutput::cork(bool on)
{
    Stream& s = m_stream;
    if (!s || s.corked == on)
        return;
    unrefOperation(pa_stream_cork(s.stream, on ? 1 : 0, nullptr, nullptr));
    s.corked = on;
    if (!on) {
        requestTiming();
        scheduleTick(kTickMs);
    }
}

void PulseOutput::requestTiming()
{
    unrefOperation(pa_stream_update_timing_info(m_stream.stream, onTiming, this));
    m_lastTimingUs = static_cast<int64_t>(pa_rtclock_now());
}

void PulseOutput::onTiming(pa_stream* s, int, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (s == out->m_stream.stream)
        out->noteSteps();
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

// The steps the server's read index took between timing updates: each a whole
// number of the blocks it hands on, and one block where the updates come more
// often than its blocks.
void PulseOutput::noteSteps()
{
    Stream& s = m_stream;
    const pa_timing_info* info = pa_stream_get_timing_info(s.stream);
    if (!info || info->read_index_corrupt || info->read_index < 0)
        return;
    const int64_t read = info->read_index / static_cast<int64_t>(kFrameBytes);
    if (s.lastRead >= 0 && read > s.lastRead) {
        std::move(s.steps.begin() + 1, s.steps.end(), s.steps.begin());
        s.steps.back() = read - s.lastRead;
    }
    s.lastRead = read;
}

// The block the server hands on now, at most: the smallest of its read
// index's last steps, or its minreq before it has taken any. A step counts one
// block or more, so this is exact while the updates come more often than the
// blocks, and larger otherwise; for a few steps after the graph's block grew
// it is the old, smaller one.
int64_t PulseOutput::handedOnBlockFrames() const
{
    const Stream& s = m_stream;
    if (std::find(s.steps.begin(), s.steps.end(), 0) != s.steps.end())
        return blockFrames();
    return *std::min_element(s.steps.begin(), s.steps.end());
}

int64_t PulseOutput::heardFrame() const
{
    pa_usec_t usec = 0;
    if (!m_stream.stream || pa_stream_get_time(m_stream.stream, &usec) < 0)
        return -1;
    const int64_t frame = usecToFrames(usec, m_stream.rate);
    // A stream that ran dry on PulseAudio: its interpolated clock stops where
    // the last update before it found it, up to the sink's latency short of
    // what the server took. Once that latency has passed since an update that
    // found it dry, all of it has been heard. (What pipewire-pulse took is
    // not: it may hold a part of a block back.)
    const pa_timing_info* info = pa_stream_get_timing_info(m_stream.stream);
    if (m_rules.wholeBlocks || m_stream.corked || !info || info->playing || info->read_index_corrupt
        || info->read_index < 0)
        return frame;
    const pa_usec_t taken = pa_timeval_load(&info->timestamp);
    if (pa_timeval_age(&info->timestamp) < info->sink_usec || taken == 0)
        return frame;
    return std::max(frame, static_cast<int64_t>(info->read_index / static_cast<int64_t>(kFrameBytes)));
}

// What is sure to be heard, or on its way, so that a cork loses none of it:
// on PulseAudio the clock; on pipewire-pulse, whose clock runs up to a block
// ahead of what it has taken, the frames it has taken (and handed to its
// graph, which plays them whatever follows), from timing updates no older
// than `freshMs` where that is given.
int64_t PulseOutput::passedOnFrame(int freshMs)
{
    if (!m_rules.wholeBlocks)
        return heardFrame();
    if (freshMs > 0 && static_cast<int64_t>(pa_rtclock_now()) - m_lastTimingUs >= freshMs * 1000)
        requestTiming();
    const pa_timing_info* info = pa_stream_get_timing_info(m_stream.stream);
    if (!info || info->read_index_corrupt || info->read_index < 0)
        return -1;
    return info->read_index / static_cast<int64_t>(kFrameBytes);
}

int64_t PulseOutput::toEntryFrames(int64_t streamFrames) const
{
    return streamFrames <= 0 || !m_converter ? 0 : m_converter->toInputFrames(streamFrames);
}

int64_t PulseOutput::heardLocked()
{
    if (m_state != State::Playing && m_state != State::Ending)
        return m_heard;
    const int64_t frame = heardFrame();
    if (frame >= 0)
        m_heard = std::clamp<int64_t>(toEntryFrames(frame - m_startFrame), m_heard, m_written);
    return m_heard;
}

// The mainloop's thread keeps the write-ahead filled, which may be short: it
// feeds the server (OutputRules.h). Its callbacks never block.
void PulseOutput::raisePriority()
{
    if (!std::exchange(m_priorityAsked, true))
        askFeedPriority(kPulseFeedPriority);
}

void PulseOutput::onWriteRequest(pa_stream* s, size_t, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    out->raisePriority();
    if (s == out->m_stream.stream)
        out->fill();
}

// Converts and writes what the server asks for (the write-ahead); once the
// source is exhausted, the converter's last frames follow and the end is
// reported when due.
void PulseOutput::fill()
{
    if (m_state != State::Playing)
        return;
    Stream& s = m_stream;
    const size_t writable = pa_stream_writable_size(s.stream);
    if (writable == static_cast<size_t>(-1))
        return;
    int64_t wanted = static_cast<int64_t>(writable / kFrameBytes);
    // After a flush the server's count of what it may take lags behind for a
    // while; the stream's clock tells what is really left.
    const int64_t heard = heardFrame();
    if (heard >= 0 && !s.corked)
        wanted = std::max(wanted, msFrames(writeAheadMs()) - (s.queued - heard));

    const int channels = m_converter->input().channels;
    const int64_t capacity = static_cast<int64_t>(m_converted.size()) / kChannels;
    bool behind = false;
    while (wanted > 0) {
        const int64_t chunk = std::clamp<int64_t>(m_converter->toInputFrames(wanted), 1, m_converter->maxInputFrames());
        const int64_t got = std::clamp<int64_t>(m_source->pull(m_input.data(), chunk), 0, chunk);
        if (got > 0) {
            clampToFullScale(m_input.data(), got * channels);
            m_written += got;
            const int64_t made = m_converter->convert(m_input.data(), got, m_converted.data(), capacity);
            write(m_converted.data(), made);
            wanted -= made;
        }
        if (got < chunk) {
            behind = true;
            break;
        }
    }
    if (!m_source->exhausted()) {
        m_sourceBehind = behind;
        return;   // momentarily empty: tick() tries again
    }
    m_sourceBehind = false;
    writeConverterTail();
    m_state = State::Ending;
    s.dataEnd = s.queued;
    s.padEnd = -1;
    s.lastHeard = -1;
    reportDrainedIfDue();
    scheduleTick(kTickMs);
}

// The end of the source is reported kEndLeadMs before its last frame is heard,
// so that the next entry can follow without a gap; at once on pipewire-pulse,
// which plays the block holding the last frames only once what follows them
// (the next entry's frames, or the pad that goes in after the report) fills it.
void PulseOutput::reportDrainedIfDue()
{
    if (m_state != State::Ending)
        return;
    if (!m_rules.wholeBlocks) {
        // A start reports its end once its stream plays.
        const int64_t heard = heardFrame();
        if (m_stream.corked || heard < 0 || m_stream.dataEnd - heard > msFrames(kEndLeadMs))
            return;
    }
    m_state = State::Drained;
    m_drainedAtUs = static_cast<int64_t>(pa_rtclock_now());
    m_heard = m_written;
    m_listener->outputDrained();
}

// The end of the data: once little of it is left unheard (at once when
// nothing can run on from it) the pad follows, and once the clock has passed
// the pad the tail is done. True when done.
bool PulseOutput::tendTail(bool mayContinue)
{
    Stream& s = m_stream;
    if (s.dataEnd < 0)
        return true;
    if (s.corked)
        return false;
    const int64_t heard = heardFrame();
    // A clock that stood still since the last look: the stream ran dry,
    // possibly a little short of what it was given.
    const bool dry = heard >= 0 && heard == s.lastHeard;
    s.lastHeard = heard;
    if (s.padEnd < 0) {
        // A stream that has not begun to play (it waits for its prebuffer:
        // an entry of a few frames) runs on into the next start's frames if
        // they come in time: they are due within the end's lead.
        const pa_timing_info* info = pa_stream_get_timing_info(s.stream);
        const bool waiting = info && !info->playing && !info->read_index_corrupt
            && info->read_index / static_cast<int64_t>(kFrameBytes) < s.writeIndex;
        if (mayContinue && waiting
            && static_cast<int64_t>(pa_rtclock_now()) - m_drainedAtUs < int64_t(kEndLeadMs) * 1000)
            return false;
        if (mayContinue && !dry && !tailLow())
            return false;
        writeSilence(padFrames(kTailPadMs, kTailSlackMs));
        s.padEnd = s.queued;
        requestTiming();
    }
    // A stream that ran dry may stop its clock a few ms short of what it was
    // given, and pipewire-pulse never takes the last part of the pad that
    // cannot fill a block; it is silence either way.
    const int64_t block = blockFrames();
    return passedOnFrame() >= s.padEnd - (block > 0 ? block : msFrames(kTailSlackMs));
}

// Whether what is left of the data is low enough for the pad to go in now:
// once it is about to run out, and where the server plays nothing of a block
// that what it holds cannot fill whole (it plays silence instead, and waits
// for more), while two of its blocks are still unplayed, a block before the
// last one is due.
bool PulseOutput::tailLow()
{
    const int64_t taken = passedOnFrame(kTickMs);
    return taken >= 0 && m_stream.queued - taken <= std::max(msFrames(kTailLowMs), 2 * blockFrames());
}

// The server's block for this stream at most (pipewire-pulse's minreq), or 0
// where it hands on no blocks.
int64_t PulseOutput::blockFrames() const
{
    if (!m_rules.wholeBlocks)
        return 0;
    const pa_buffer_attr* attr = m_stream ? pa_stream_get_buffer_attr(m_stream.stream) : nullptr;
    return attr ? static_cast<int64_t>(attr->minreq / kFrameBytes) : msFrames(writeAheadMs() / 4);
}

int64_t PulseOutput::padFrames(int ms, int beyondMs) const
{
    return PulseServerRules::padFrames(msFrames(ms), blockFrames(), msFrames(beyondMs));
}

void PulseOutput::scheduleTick(int ms)
{
    if (!m_context)
        return;
    const pa_usec_t when = pa_rtclock_now() + static_cast<pa_usec_t>(ms) * 1000;
    if (m_tick)
        pa_context_rttime_restart(m_context, m_tick, when);
    else
        m_tick = pa_context_rttime_new(m_context, when, onTick, this);
}

void PulseOutput::onTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    static_cast<PulseOutput*>(self)->tick();
}

// While the stream plays: the source that was momentarily empty, the end to
// report, the tail, and timing updates. Often near an end or while the
// source is behind; otherwise seldom on PulseAudio itself, whose requests
// keep its long queue filled.
void PulseOutput::tick()
{
    if (m_state == State::Lost || !m_stream)
        return;
    if (m_state == State::Playing)
        fill();
    reportDrainedIfDue();
    // A start, or the next open, may still run on from the data's end, so
    // its pad waits until the data runs low.
    const bool tail = m_state == State::Drained || m_state == State::Closed;
    if (tail && m_stream.dataEnd >= 0 && tendTail(true)) {
        // Everything has been heard and nothing ran on: the stream rests,
        // ready to play at once; the next start's frames go where it ends.
        m_stream.dataEnd = m_stream.padEnd = -1;
        cork(true);
    }
    if (m_stream.corked || !m_context)
        return;

    const bool busy = m_rules.wholeBlocks || m_sourceBehind || m_state != State::Playing;
    // Through pipewire-pulse every tick updates the timing, so that the read
    // index's steps show its block (handedOnBlockFrames()).
    const int timingMs = m_rules.wholeBlocks ? kTickMs : busy ? kTimingMs : kSlowTickMs;
    const int64_t now = static_cast<int64_t>(pa_rtclock_now());
    if (now - m_lastTimingUs >= timingMs * 1000)
        requestTiming();
    int next = busy ? kTickMs : kSlowTickMs;
    if (m_state == State::Ending) {
        // Nothing to do until the end is due.
        const int64_t heard = heardFrame();
        if (heard >= 0) {
            const int64_t dueIn = m_stream.dataEnd - msFrames(kEndLeadMs) - heard;
            next = static_cast<int>(std::clamp<int64_t>(dueIn * 1000 / m_stream.rate - kTimingMs, kTickMs, kSlowTickMs));
        }
    }
    scheduleTick(next);
}

void PulseOutput::start()
{
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    if (m_state == State::Lost)
        throw OutputError(OutputFault::NoServer, "the sound server went away");
    if ((m_state != State::Idle && m_state != State::Drained) || !m_stream)
        return;
    // While the last entry's frames still play, this start's frames follow
    // them without a gap (after as much of the pad as was written). After a
    // flush the clock may stand a little beyond the write index (it never
    // goes back): nothing of this start counts as heard before it passes.
    Stream& s = m_stream;
    if (!m_rules.wholeBlocks && !s.corked && s.dataEnd >= 0 && s.padEnd >= 0) {
        // Late: the last entry's pad is playing. On PulseAudio this start's
        // frames take its place from just ahead of what is heard. (Through
        // pipewire-pulse the pad stays: a rewrite there must reach the server
        // within a block, and this one follows a conversion.)
        int64_t late = 0;
        const int64_t heard = freshHeardFrame(late);
        if (heard >= 0)
            s.queued = std::clamp(heard + late + msFrames(kRewriteMarginMs), s.dataEnd, s.queued);
    }
    m_startFrame = std::max(s.queued, s.clockFloor);
    m_stream.dataEnd = m_stream.padEnd = -1;
    m_written = 0;
    m_heard = 0;
    m_state = State::Playing;
    fill();
    if (m_stream.corked) {
        // The one command that must reach the server for sound to come: a
        // server that does not take it is hung.
        const bool answered =
            runOperation(pa_stream_cork(m_stream.stream, 0, onOperationDone, this), kStartAnswerMs);
        m_stream.corked = false;
        requestTiming();
        if (!answered && !m_abandoned && m_state != State::Lost)
            throw OutputError(OutputFault::NotAnswering, "the sound server did not take the start within "
                                                             + std::to_string(kStartAnswerMs) + " ms");
    }
    scheduleTick(kTickMs);
}

int64_t PulseOutput::playedFrames()
{
    if (!m_loop)
        return m_heard;
    LoopLock lock(m_loop);
    return heardLocked();
}

// --- drop ------------------------------------------------------------------------

// The stream frame heard now, from a timing update asked for now, and how far
// the server may have played on by the time a write sent at once reaches it:
// about a round trip; twice the round trip just measured covers a server that
// answered late. -1 when the server does not answer.
int64_t PulseOutput::freshHeardFrame(int64_t& lateFrames)
{
    const pa_usec_t asked = pa_rtclock_now();
    const bool fresh =
        runOperation(pa_stream_update_timing_info(m_stream.stream, onTiming, this), kOperationTimeoutMs);
    m_lastTimingUs = static_cast<int64_t>(asked);
    const pa_usec_t answered = pa_rtclock_now();
    lateFrames = usecToFrames(2 * (answered - asked), m_stream.rate);
    return fresh ? heardFrame() : -1;
}

// Rewrites the queue from the first frame the server still takes back
// (PulseServerRules::rewritableFrom): the fade from the history and silence
// after it, and waits until the fade is due. False when it cannot (no fresh
// clock, too little queued): the fade then goes after the queue.
bool PulseOutput::fadeByRewriteLocked()
{
    Stream& s = m_stream;
    int64_t late = 0;
    const int64_t heard = freshHeardFrame(late);
    const int64_t passedOn = passedOnFrame();
    const pa_usec_t now = pa_rtclock_now();
    if (heard < 0 || passedOn < 0 || m_state == State::Lost)
        return false;
    const int64_t from =
        m_rules.rewritableFrom(heard, passedOn, handedOnBlockFrames(), late, msFrames(kRewriteMarginMs));
    const int64_t fadeFrames = std::max<int64_t>(1, msFrames(kFadeMs));
    if (from + fadeFrames > s.queued || s.queued - from > m_historyFrames)
        return false;
    const int64_t heardSinceStart = toEntryFrames(heard - m_startFrame);
    m_lastRewrite = {heardSinceStart, toEntryFrames(heard + late - m_startFrame) - heardSinceStart};
    std::vector<float> rewrite(static_cast<size_t>(s.queued - from + padFrames(kDropPadMs, kDropGuardMs)) * kChannels,
                               0.f);
    for (int64_t i = 0; i < fadeFrames; ++i) {
        const float gain = fadeOutGain(i, fadeFrames);
        const float* frame = &m_history[static_cast<size_t>((from + i) % m_historyFrames) * kChannels];
        for (int c = 0; c < kChannels; ++c)
            rewrite[static_cast<size_t>(i * kChannels + c)] = frame[c] * gain;
    }
    s.queued = from;
    write(rewrite.data(), static_cast<int64_t>(rewrite.size()) / kChannels);
    const int64_t fadeEnd = from + fadeFrames;
    m_heard = std::clamp<int64_t>(toEntryFrames(fadeEnd - m_startFrame), m_heard, m_written);
    if (m_rules.wholeBlocks) {
        // Once pipewire-pulse has handed the fade on it plays it, corked or not.
        requestTiming();
        const int bound = static_cast<int>(1000 * (s.queued - passedOn) / s.rate) + 100;
        waitLocked([&] { return m_state == State::Lost || passedOnFrame(kRewriteTimingMs) >= fadeEnd; }, bound);
        return true;
    }
    // The clock's later readings are no help on PulseAudio: it stands still
    // while the sink rewinds over the rewritten frames, until the next timing
    // update.
    const pa_usec_t due = now + framesToUsec(fadeEnd - heard, s.rate) + kRewriteGuardMs * 1000;
    waitLocked([&] { return m_state == State::Lost || pa_rtclock_now() >= due; },
               static_cast<int>((due - now) / 1000) + 1);
    return true;
}

// A queue too short to rewrite: the next frames of the source, faded, go right
// after what is queued, then a silent pad; waits until the server has passed
// the fade on.
void PulseOutput::fadeAfterQueueLocked(bool ended)
{
    Stream& s = m_stream;
    const int channels = m_converter->input().channels;
    const int64_t fadeFrames = std::max<int64_t>(1, int64_t(m_converter->input().sampleRate) * kFadeMs / 1000);
    const int64_t capacity = static_cast<int64_t>(m_converted.size()) / kChannels;
    int64_t got = 0;
    if (!ended) {
        got = std::clamp<int64_t>(m_source->pull(m_input.data(), fadeFrames), 0, fadeFrames);
        clampToFullScale(m_input.data(), got * channels);
        fadeOut(m_input.data(), got, channels, fadeFrames);
        m_written += got;
    }
    for (int64_t done = 0; done < got;) {
        const int64_t n = std::min(got - done, m_converter->maxInputFrames());
        write(m_converted.data(), m_converter->convert(m_input.data() + done * channels, n, m_converted.data(), capacity));
        done += n;
    }
    writeConverterTail();
    const int64_t fadeEnd = s.queued;
    writeSilence(padFrames(kDropPadMs, kDropGuardMs));
    requestTiming();
    const int64_t until = fadeEnd + msFrames(kDropGuardMs);
    const int bound = static_cast<int>(1000 * (s.queued - heardFrame()) / s.rate) + 100;
    waitLocked([&] { return m_state == State::Lost || passedOnFrame(kTickMs) >= until; }, bound);
    m_heard = m_written;
}

// Lock held. Fades out what is about to be heard (see the header), then
// corks and flushes. An entry whose end was reported is heard to its end
// instead (at most kEndLeadMs of it is left).
void PulseOutput::dropLocked()
{
    Stream& s = m_stream;
    if ((m_state == State::Playing || m_state == State::Ending) && s && !s.corked) {
        heardLocked();
        const bool ended = m_state == State::Ending;
        m_state = State::Fading;
        m_lastRewrite = {};
        if (!fadeByRewriteLocked())
            fadeAfterQueueLocked(ended);
    } else if (m_state == State::Drained && s && !s.corked) {
        requestTiming();
        const int bound = static_cast<int>(1000 * std::max<int64_t>(s.dataEnd - heardFrame(), 0) / s.rate) + 100;
        waitLocked([&] { return m_state == State::Lost || passedOnFrame(kTickMs) >= s.dataEnd; }, bound);
    }
    if (m_state == State::Lost)
        return;
    if (m_converter)
        m_converter->reset();
    m_sourceBehind = false;
    corkAndFlushLocked();
    m_state = State::Idle;
}

int64_t PulseOutput::drop()
{
    if (!m_loop)
        return m_heard;
    LoopLock lock(m_loop);
    if (m_state == State::Playing || m_state == State::Ending || m_state == State::Drained)
        dropLocked();
    return m_heard;
}

PulseOutput::Rewrite PulseOutput::lastRewrite()
{
    if (!m_loop)
        return {};
    LoopLock lock(m_loop);
    return m_lastRewrite;
}

void PulseOutput::corkAndFlushLocked()
{
    Stream& s = m_stream;
    if (!s)
        return;
    runOperation(pa_stream_cork(s.stream, 1, onOperationDone, this), kOperationTimeoutMs);
    s.corked = true;
    s.dataEnd = s.padEnd = -1;
    runOperation(pa_stream_flush(s.stream, onOperationDone, this), kOperationTimeoutMs);
    // The next start's data goes where the server's write index now is, which
    // only a timing update after the flush tells.
    runOperation(pa_stream_update_timing_info(s.stream, onTiming, this), kOperationTimeoutMs);
    const pa_timing_info* info = pa_stream_get_timing_info(s.stream);
    int64_t next = s.queued;
    if (info && !info->write_index_corrupt)
        next = info->write_index / static_cast<int64_t>(kFrameBytes);
    s.queued = s.writeIndex = next;
    s.clockFloor = heardFrame();
}
