#include "platform/media/PulseOutput.h"

#include "platform/media/Fade.h"

#include <pulse/rtclock.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr int kConnectTimeoutMs = 2000;   // connect and stream set-up together
constexpr int kOperationTimeoutMs = 300;  // cork, flush, timing updates after a drop
constexpr int kStartAnswerMs = 1500;      // a start that the server does not take within this fails
constexpr int kFadeMs = 5;                // drop() fades out over this
constexpr int kDropPadMs = 30;            // silence after a fade, for a clock that runs ahead
constexpr int kDropGuardMs = 15;          // ... of which this much is heard before the cork
constexpr int kTailPadMs = 60;            // silence after the last entry's end: lets a server's
                                          // resampler and graph pass the last frames on; more than
                                          // one pipewire block (2048 frames at 44.1 kHz)
constexpr int kTailLowMs = 5;
constexpr int kTailSlackMs = 20;          // a tail counts as heard this far into its pad             // the pad goes in once this little of the data is left
constexpr int kTickMs = 10;               // while a stream plays: retries, tails, timing
constexpr int kTimingMs = 50;             // timing updates while a stream plays, at most this far apart
constexpr int kReleaseMs = 1000;          // a corked stream outlives its file this long, for the next open
constexpr int kPrebufMs = 5;
constexpr int kMaxCorkedWriteMs = 2000;
constexpr int kMaxWriteAheadMs = 200;     // the most underflows make of the write-ahead   // a stream that waits its turn takes this much ahead

// The server's times are byte positions converted to microseconds and
// rounded down; rounding to the nearest frame gets the position back exactly.
int64_t usecToFrames(pa_usec_t usec, int rate)
{
    return static_cast<int64_t>(usec / 1000000 * static_cast<pa_usec_t>(rate)
                                + (usec % 1000000 * static_cast<pa_usec_t>(rate) + 500000) / 1000000);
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
        if (m_state == State::Playing && m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY)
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
        freeStream(m_stream);
    if (m_context && pa_context_get_state(m_context) != PA_CONTEXT_READY)
        releaseLocked();
    m_state = State::Closed;
    throw OutputError(fault, text);
}

void PulseOutput::connectLocked(int timeoutMs)
{
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Plejer");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.plejer.Plejer");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "org.plejer.Plejer");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Plejer", props);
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
}

PulseOutput::Stream PulseOutput::createStreamLocked(const AudioFormat& format, int timeoutMs)
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<uint32_t>(format.sampleRate);
    spec.channels = static_cast<uint8_t>(format.channels);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    Stream s;
    s.stream = pa_stream_new_with_proplist(m_context, "Playback", &spec, &map, props);
    pa_proplist_free(props);
    if (!s.stream)
        fail(OutputFault::Refused,
             std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context)));
    s.format = format;
    s.frameBytes = pa_frame_size(&spec);
    // Held by m_stream from here, so that a failure below frees it.
    m_stream = s;
    pa_stream_set_state_callback(s.stream, onStreamState, this);
    pa_stream_set_write_callback(s.stream, onWriteRequest, this);

    pa_buffer_attr attr;
    const uint32_t tlength = static_cast<uint32_t>(pa_usec_to_bytes(writeAheadMs() * PA_USEC_PER_MSEC, &spec));
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = tlength;
    attr.minreq = static_cast<uint32_t>(std::max<size_t>(tlength / 4 / s.frameBytes * s.frameBytes, s.frameBytes));
    attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(kPrebufMs * PA_USEC_PER_MSEC, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    // No automatic timing updates: they would go on while the stream is
    // corked. tick() asks for them while something plays.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING
                                                      | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(s.stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        fail(OutputFault::Refused,
             std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context)));
    const bool settled = waitLocked([&] { return pa_stream_get_state(s.stream) != PA_STREAM_CREATING; }, timeoutMs);
    if (pa_stream_get_state(s.stream) != PA_STREAM_READY) {
        fail(settled ? OutputFault::Refused : OutputFault::NotAnswering,
             settled ? std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context))
                     : "the sound server did not set up the stream within "
                           + std::to_string(kConnectTimeoutMs / 1000) + " s");
    }
    return s;
}

// pipewire-pulse hands the graph whole blocks from what a stream has queued
// and runs dry, audibly, with as little as PulseAudio itself plays from.
int PulseOutput::writeAheadMs() const
{
    if (m_writeAheadMs != kWriteAheadMs)
        return m_writeAheadMs;
    return m_onPipeWire ? kPipeWireWriteAheadMs : m_writeAheadMs;
}

void PulseOutput::onServerInfo(pa_context*, const pa_server_info* info, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (info && info->server_name)
        out->m_onPipeWire = std::string(info->server_name).find("PipeWire") != std::string::npos;
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

void PulseOutput::open(const AudioFormat& format, SampleSource& source, OutputListener& listener)
{
    close();

    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = format.sampleRate > 0 ? static_cast<uint32_t>(format.sampleRate) : 0;
    spec.channels = format.channels > 0 && format.channels <= 255 ? static_cast<uint8_t>(format.channels) : 0;
    if (!playable(format) || !pa_sample_spec_valid(&spec)) {
        throw OutputError(OutputFault::Refused, "the sound output cannot play " + std::to_string(format.channels)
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
    // A connection that failed cannot be reused, nor can its streams.
    if (m_context && pa_context_get_state(m_context) != PA_CONTEXT_READY)
        releaseLocked();
    if (!m_context) {
        connectLocked(remainingMs());
        runOperation(pa_context_get_server_info(m_context, onServerInfo, this), remainingMs());
    }
    const bool sameFormat = m_stream && pa_stream_get_state(m_stream.stream) == PA_STREAM_READY
        && m_stream.format.channels == format.channels && m_stream.format.sampleRate == format.sampleRate;
    if (m_stream && !sameFormat)
        retireLocked();
    if (!m_stream)
        m_stream = createStreamLocked(format, remainingMs());

    m_source = &source;
    m_listener = &listener;
    m_written = 0;
    m_heard = 0;
    m_state = State::Idle;
}

void PulseOutput::freeStream(Stream& s)
{
    if (!s.stream)
        return;
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_set_write_callback(s.stream, nullptr, nullptr);
    pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s = Stream{};
}

// The stream of the previous entry gives way to one of another format. An
// entry that ended on it is heard to its end first (with its pad, since
// nothing runs on from it), and the streams after it wait their turn.
void PulseOutput::retireLocked()
{
    if (m_stream.dataEnd < 0 || pa_stream_get_state(m_stream.stream) != PA_STREAM_READY) {
        freeStream(m_stream);
        return;
    }
    if (m_stream.padEnd < 0) {
        writeSilence(m_stream, msFrames(m_stream, kTailPadMs));
        m_stream.padEnd = m_stream.queued;
    }
    m_retired.push_back(m_stream);
    m_stream = Stream{};
    ensureTick();
}

void PulseOutput::releaseLocked()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    for (pa_time_event** event : {&m_tick, &m_release}) {
        if (*event)
            api->time_free(*event);
        *event = nullptr;
    }
    freeStream(m_stream);
    for (Stream& s : m_retired)
        freeStream(s);
    m_retired.clear();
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
    if (m_state == State::Playing)
        dropLocked();
    if (m_state == State::Lost)
        freeStream(m_stream);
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
    out->freeStream(out->m_stream);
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

int64_t PulseOutput::msFrames(const Stream& s, int ms) const
{
    return static_cast<int64_t>(s.format.sampleRate) * ms / 1000;
}

void PulseOutput::write(Stream& s, const float* samples, int64_t frames)
{
    if (frames <= 0)
        return;
    pa_stream_write(s.stream, samples, static_cast<size_t>(frames) * s.frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    s.queued += frames;
}

void PulseOutput::writeSilence(Stream& s, int64_t frames)
{
    if (frames <= 0)
        return;
    std::vector<float> silence(static_cast<size_t>(frames) * static_cast<size_t>(s.format.channels), 0.f);
    write(s, silence.data(), frames);
}

void PulseOutput::cork(Stream& s, bool on)
{
    if (!s || s.corked == on)
        return;
    unrefOperation(pa_stream_cork(s.stream, on ? 1 : 0, nullptr, nullptr));
    s.corked = on;
    if (!on) {
        requestTiming(s);
        ensureTick();
    }
}

void PulseOutput::requestTiming(Stream& s)
{
    unrefOperation(pa_stream_update_timing_info(s.stream, nullptr, nullptr));
    m_lastTimingUs = static_cast<int64_t>(pa_rtclock_now());
}

int64_t PulseOutput::heardFrame(const Stream& s) const
{
    pa_usec_t usec = 0;
    if (!s.stream || pa_stream_get_time(s.stream, &usec) < 0)
        return -1;
    return usecToFrames(usec, s.format.sampleRate);
}

int64_t PulseOutput::heardLocked()
{
    if (m_state != State::Playing && m_state != State::Fading)
        return m_heard;
    const int64_t frame = heardFrame(m_stream);
    if (frame >= 0)
        m_heard = std::clamp<int64_t>(frame - m_startFrame, m_heard, m_written);
    return m_heard;
}

// The mainloop's thread keeps the write-ahead filled, which is short: on a
// busy machine it must not wait behind ordinary work. It asks, once, for a
// real-time priority below the server's own (PulseAudio's default is 5) where
// the process may; elsewhere it stays as it is. Its callbacks never block.
void PulseOutput::raisePriority()
{
    if (std::exchange(m_priorityAsked, true))
        return;
    sched_param param{};
    param.sched_priority = 3;
    pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

void PulseOutput::onWriteRequest(pa_stream* s, size_t, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    out->raisePriority();
    if (s == out->m_stream.stream)
        out->fill();
}

// Writes what the server asks for (the write-ahead); a stream that waits for
// the ones before it takes the entry ahead, so that a short entry is all in
// the server before its turn comes.
void PulseOutput::fill()
{
    if (m_state != State::Playing)
        return;
    Stream& s = m_stream;
    size_t wanted = pa_stream_writable_size(s.stream);
    if (wanted == static_cast<size_t>(-1))
        return;
    // After a flush the server's count of what it may take lags behind for a
    // while; the stream's clock tells what is really left.
    const int64_t heard = heardFrame(s);
    if (heard >= 0 && !s.corked) {
        const int64_t room = msFrames(s, writeAheadMs()) - (s.queued - heard);
        wanted = std::max(wanted, static_cast<size_t>(std::max<int64_t>(room, 0)) * s.frameBytes);
    }

    if (s.corked && !m_retired.empty())
        wanted = std::max(wanted, static_cast<size_t>(msFrames(s, kMaxCorkedWriteMs) - (s.queued - m_startFrame))
                                      * s.frameBytes);
    const int channels = s.format.channels;
    while (wanted >= s.frameBytes) {
        const int64_t frames = static_cast<int64_t>(wanted / s.frameBytes);
        m_scratch.resize(static_cast<size_t>(frames) * static_cast<size_t>(channels));
        const int64_t got = std::clamp<int64_t>(m_source->pull(m_scratch.data(), frames), 0, frames);
        clampToFullScale(m_scratch.data(), got * channels);
        write(s, m_scratch.data(), got);
        m_written += got;
        wanted -= static_cast<size_t>(got) * s.frameBytes;
        if (got < frames)
            break;
    }
    if (!m_source->exhausted())
        return;   // momentarily empty: tick() tries again
    m_state = State::Draining;
    s.dataEnd = s.queued;
    s.padEnd = -1;
    m_heard = m_written;
    m_listener->outputDrained();
}

// The end of the data on `s`: once little of it is left unheard (at once when
// nothing can run on from it) the pad follows, and once the clock has passed
// the pad the tail is done. True when done.
bool PulseOutput::tendTail(Stream& s, bool mayContinue)
{
    if (s.dataEnd < 0)
        return true;
    if (s.corked)
        return false;
    const int64_t heard = heardFrame(s);
    // A clock that stood still since the last look: the stream ran dry,
    // possibly a little short of what it was given.
    const bool dry = heard >= 0 && heard == s.lastHeard;
    s.lastHeard = heard;
    if (s.padEnd < 0) {
        if (mayContinue && !dry && (heard < 0 || s.queued - heard > msFrames(s, kTailLowMs)))
            return false;
        writeSilence(s, msFrames(s, kTailPadMs));
        s.padEnd = s.queued;
        requestTiming(s);
    }
    // A stream that ran dry may stop its clock a few ms short of what it was
    // given; the last part of the pad is silence either way.
    return heard >= s.padEnd - msFrames(s, kTailSlackMs);
}

void PulseOutput::ensureTick()
{
    if (!m_context)
        return;
    const pa_usec_t when = pa_rtclock_now() + kTickMs * 1000;
    if (m_tick)
        pa_context_rttime_restart(m_context, m_tick, when);
    else
        m_tick = pa_context_rttime_new(m_context, when, onTick, this);
}

void PulseOutput::onTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    static_cast<PulseOutput*>(self)->tick();
}

// Every kTickMs while anything plays: the source that was momentarily empty,
// the ends of the retired streams and of the current one, and timing updates.
void PulseOutput::tick()
{
    if (m_state == State::Lost)
        return;
    if (m_state == State::Playing)
        fill();
    // The retired streams play in order; the first one done lets the next
    // (or the current stream) start.
    while (!m_retired.empty()) {
        Stream& head = m_retired.front();
        if (head.corked)
            cork(head, false);
        if (!tendTail(head, false))
            break;
        freeStream(head);
        m_retired.pop_front();
    }
    const bool started = m_state == State::Playing || m_state == State::Draining
        || (m_state == State::Closed && m_stream.dataEnd >= 0);
    if (m_retired.empty() && started && m_stream.corked)
        cork(m_stream, false);
    // A start, or the next open of the same format, may still run on from
    // the current stream, so its pad waits until the data runs low.
    if (m_stream && (m_state == State::Draining || m_state == State::Closed) && tendTail(m_stream, true)
        && m_stream.dataEnd >= 0) {
        // Everything has been heard and nothing ran on: the stream rests,
        // ready to play at once; the next start's frames go where it ends.
        m_stream.dataEnd = m_stream.padEnd = -1;
        cork(m_stream, true);
    }

    bool playing = !m_retired.empty() || (m_stream && !m_stream.corked);
    if (!playing || !m_context)
        return;
    const int64_t now = static_cast<int64_t>(pa_rtclock_now());
    if (now - m_lastTimingUs >= kTimingMs * 1000) {
        Stream& s = m_retired.empty() ? m_stream : m_retired.front();
        requestTiming(s);
    }
    ensureTick();
}

void PulseOutput::start()
{
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    if ((m_state != State::Idle && m_state != State::Draining) || !m_stream)
        return;
    // While the last entry's frames still play, this start's frames follow
    // them without a gap (after as much of the pad as was written).
    m_startFrame = m_stream.queued;
    m_stream.dataEnd = m_stream.padEnd = -1;
    m_written = 0;
    m_heard = 0;
    m_state = State::Playing;
    fill();
    if (m_retired.empty() && m_stream.corked) {
        // The one command that must reach the server for sound to come: a
        // server that does not take it is hung.
        const bool answered = runOperation(pa_stream_cork(m_stream.stream, 0, onOperationDone, this), kStartAnswerMs);
        m_stream.corked = false;
        requestTiming(m_stream);
        if (!answered && !m_abandoned && m_state != State::Lost)
            throw OutputError(OutputFault::NotAnswering, "the sound server did not take the start within "
                                                             + std::to_string(kStartAnswerMs) + " ms");
    }
    ensureTick();
}

int64_t PulseOutput::playedFrames()
{
    if (!m_loop)
        return m_heard;
    LoopLock lock(m_loop);
    return heardLocked();
}

// --- drop ------------------------------------------------------------------------

// Lock held. Fades the next frames of the source out right after what is
// queued, waits until the clock says the fade has been heard, then corks and
// flushes. An entry that already ended is heard to its end instead (all of it
// is queued: at most the write-ahead).
void PulseOutput::dropLocked()
{
    Stream& s = m_stream;
    if (m_state == State::Playing && s) {
        heardLocked();
        m_state = State::Fading;
        const int channels = s.format.channels;
        const int64_t fadeFrames = std::max<int64_t>(1, msFrames(s, kFadeMs));
        m_scratch.assign(static_cast<size_t>(fadeFrames + msFrames(s, kDropPadMs)) * static_cast<size_t>(channels), 0.f);
        const int64_t got = std::clamp<int64_t>(m_source->pull(m_scratch.data(), fadeFrames), 0, fadeFrames);
        clampToFullScale(m_scratch.data(), got * channels);
        fadeOut(m_scratch.data(), got, channels, fadeFrames);
        const int64_t fadeEnd = s.queued + got;
        m_written += got;
        write(s, m_scratch.data(), static_cast<int64_t>(m_scratch.size()) / channels);
        if (!s.corked) {
            requestTiming(s);
            const int64_t until = fadeEnd + msFrames(s, kDropGuardMs);
            const int bound = static_cast<int>(1000 * (s.queued - heardFrame(s)) / s.format.sampleRate) + 100;
            waitLocked([&] { return m_state == State::Lost || heardFrame(s) >= until; }, bound);
        }
        if (m_state == State::Lost)
            return;
        m_heard = m_written;
    } else if (m_state == State::Draining && s && !s.corked) {
        requestTiming(s);
        const int bound = m_writeAheadMs + kTailPadMs + 100;
        waitLocked([&] { return m_state == State::Lost || heardFrame(s) >= s.dataEnd; }, bound);
        if (m_state == State::Lost)
            return;
    }
    corkAndFlushLocked(s);
    m_state = State::Idle;
}

int64_t PulseOutput::drop()
{
    if (!m_loop)
        return m_heard;
    LoopLock lock(m_loop);
    if (m_state == State::Playing || m_state == State::Draining)
        dropLocked();
    return m_heard;
}

void PulseOutput::corkAndFlushLocked(Stream& s)
{
    if (!s)
        return;
    runOperation(pa_stream_cork(s.stream, 1, onOperationDone, this), kOperationTimeoutMs);
    s.corked = true;
    s.dataEnd = s.padEnd = -1;
    runOperation(pa_stream_flush(s.stream, onOperationDone, this), kOperationTimeoutMs);
    // The next start's data goes where the server's write index now is, which
    // only a timing update after the flush tells.
    runOperation(pa_stream_update_timing_info(s.stream, onOperationDone, this), kOperationTimeoutMs);
    const pa_timing_info* info = pa_stream_get_timing_info(s.stream);
    int64_t next = s.queued;
    if (info && !info->write_index_corrupt)
        next = info->write_index / static_cast<int64_t>(s.frameBytes);
    // pa_stream_get_time never goes back, so the next start cannot begin before it.
    s.queued = std::max(next, heardFrame(s));
}
