#include "platform/media/PulseOutput.h"

#include "platform/media/EMCIDeviceError.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr int kConnectTimeoutMs = 2000;   // connect and stream set-up together
constexpr int kOperationTimeoutMs = 1000; // cork, flush, timing updates
constexpr int kRetryMs = 5;               // source momentarily empty: try again this soon
constexpr int kFadeMs = 5;                // drop() fades out over this
constexpr int kFadeLeadMs = 10;           // the fade starts this far after the heard position
constexpr int kDropWaitMs = 40;           // drop() waits at most this for the fade to be heard
constexpr int kTailPadMs = 5;             // silence after the last frame, so the server's resampler
                                          // lets the last frames out instead of keeping them; the
                                          // next entry's first frames overwrite it
constexpr int kEndLeadMs = 50;            // outputDrained() comes this long before the last frame is
                                          // heard: time for the owner to open the next file and start
                                          // it before the stream runs dry
constexpr int kTailGraceMs = 20;          // a tail counts as heard this long after it should have been
constexpr int kReleaseMs = 1000;          // a corked stream outlives its file this long, for the next open
constexpr int kTimingFirstMs = 10;        // timing updates while playing: the first this soon after a
constexpr int kTimingMaxMs = 1000;        // start, then at doubling intervals up to this
constexpr int kPrebufMs = 10;

// The server's times are byte positions converted to microseconds and
// rounded down; rounding to the nearest frame gets the position back exactly.
int64_t usecToFrames(pa_usec_t usec, int rate)
{
    return static_cast<int64_t>(usec / 1000000 * static_cast<pa_usec_t>(rate)
                                + (usec % 1000000 * static_cast<pa_usec_t>(rate) + 500000) / 1000000);
}

int64_t msToFramesAt(int ms, int rate)
{
    return static_cast<int64_t>(rate) * ms / 1000;
}

void unrefOperation(pa_operation* op)
{
    if (op)
        pa_operation_unref(op);
}

} // namespace

std::unique_ptr<AudioOutput> makePulseOutput()
{
    return std::make_unique<PulseOutput>();
}

PulseOutput::~PulseOutput()
{
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    stopTimers();
    m_phase = Phase::Closed;
    m_source = nullptr;
    m_listener = nullptr;
    if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        fadeOutLocked();
    releaseLocked();
    pa_threaded_mainloop_unlock(m_loop);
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

// --- timers and waiting ----------------------------------------------------------

void PulseOutput::startTimer(pa_time_event*& event, int64_t whenUs)
{
    const pa_usec_t when = static_cast<pa_usec_t>(std::max<int64_t>(whenUs, 0));
    if (event)
        pa_context_rttime_restart(m_context, event, when);
    else
        event = pa_context_rttime_new(m_context, when, onTimer, this);
}

void PulseOutput::stopTimer(pa_time_event*& event)
{
    if (event && m_context)
        pa_context_rttime_restart(m_context, event, PA_USEC_INVALID);
}

// The timers of the stream that plays; m_retiredEvent keeps running.
void PulseOutput::stopTimers()
{
    stopTimer(m_retryEvent);
    stopTimer(m_endEvent);
    stopTimer(m_tailEvent);
    stopTimer(m_timingEvent);
}

void PulseOutput::onTimer(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (e == out->m_retryEvent)
        out->fill();
    else if (e == out->m_endEvent)
        out->checkEnd();
    else if (e == out->m_tailEvent)
        out->endTail();
    else if (e == out->m_retiredEvent)
        out->endRetired();
    else if (e == out->m_timingEvent)
        out->requestTiming();
    else if (e == out->m_releaseEvent)
        out->release();
}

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

int64_t PulseOutput::framesToUs(int64_t frames) const
{
    return frames * 1000000 / std::max(m_format.sampleRate, 1);
}

// --- open / close --------------------------------------------------------------

void PulseOutput::fail(OutputFault fault, const std::string& text)
{
    if (m_stream && pa_stream_get_state(m_stream) != PA_STREAM_READY)
        freeStream(m_stream);
    if (m_context && pa_context_get_state(m_context) != PA_CONTEXT_READY)
        releaseLocked();
    m_phase = Phase::Closed;
    pa_threaded_mainloop_unlock(m_loop);
    throw OutputError(fault, text);
}

void PulseOutput::connectLocked(int timeoutMs)
{
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Plejer");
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
                      : "no sound server: it did not answer within "
                            + std::to_string(kConnectTimeoutMs / 1000) + " s");
    }
}

void PulseOutput::createStreamLocked(const AudioFormat& format, int timeoutMs)
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<uint32_t>(format.sampleRate);
    spec.channels = static_cast<uint8_t>(format.channels);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    m_stream = pa_stream_new_with_proplist(m_context, "Playback", &spec, &map, props);
    pa_proplist_free(props);
    if (!m_stream)
        fail(OutputFault::Refused, std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context)));
    pa_stream_set_state_callback(m_stream, onStreamState, this);
    pa_stream_set_write_callback(m_stream, onWriteRequest, this);
    pa_stream_set_started_callback(m_stream, onPlayingChanged, this);
    pa_stream_set_underflow_callback(m_stream, onPlayingChanged, this);

    const size_t frameBytes = pa_frame_size(&spec);
    pa_buffer_attr attr;
    const uint32_t tlength = static_cast<uint32_t>(pa_usec_to_bytes(m_bufferMs * PA_USEC_PER_MSEC, &spec));
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = tlength;
    attr.minreq = static_cast<uint32_t>(tlength / 8 / frameBytes * frameBytes);
    attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(kPrebufMs * PA_USEC_PER_MSEC, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    // No automatic timing updates: they would go on while the stream is
    // corked. requestTiming() asks for them while something plays.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING
                                                      | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        fail(OutputFault::Refused, std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context)));
    const bool settled = waitLocked([&] { return pa_stream_get_state(m_stream) != PA_STREAM_CREATING; },
                                    timeoutMs);
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        fail(settled ? OutputFault::Refused : OutputFault::NotAnswering,
             settled ? std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context))
                     : "the sound server did not set up the stream within "
                           + std::to_string(kConnectTimeoutMs / 1000) + " s");
    }
    m_format = format;
    m_frameBytes = frameBytes;
    m_corked = true;
    m_queued = 0;
    m_dataEnd = -1;
    // Room for everything queued in the server (its buffer and the device's).
    m_historyFrames = static_cast<int64_t>(format.sampleRate) * (2 * m_bufferMs + 1000) / 1000;
    m_history.assign(static_cast<size_t>(m_historyFrames) * static_cast<size_t>(format.channels), 0.f);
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
    pa_threaded_mainloop_lock(m_loop);
    const pa_usec_t deadline = pa_rtclock_now() + kConnectTimeoutMs * PA_USEC_PER_MSEC;
    auto remainingMs = [&] {
        const pa_usec_t now = pa_rtclock_now();
        return now >= deadline ? 0 : static_cast<int>((deadline - now) / 1000);
    };

    stopTimer(m_releaseEvent);
    // A connection that failed cannot be reused, nor can its streams.
    if (m_context && pa_context_get_state(m_context) != PA_CONTEXT_READY)
        releaseLocked();
    if (!m_context)
        connectLocked(remainingMs());
    const bool sameFormat = m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY
        && m_format.channels == format.channels && m_format.sampleRate == format.sampleRate;
    if (m_stream && !sameFormat)
        retireLocked();
    if (!m_stream) {
        createStreamLocked(format, remainingMs());
        m_waitForRetired = m_retired != nullptr;
    }

    m_source = &source;
    m_listener = &listener;
    m_lostReported = false;
    m_written = 0;
    m_heard = 0;
    m_drainReported = false;
    m_phase = Phase::Idle;
    pa_threaded_mainloop_unlock(m_loop);
}

void PulseOutput::freeStream(pa_stream*& stream)
{
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_started_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// The stream of the previous entry goes; what it still has to play is heard
// to its end first, and a stream that follows waits for it (endRetired()).
void PulseOutput::retireLocked()
{
    stopTimers();
    if (m_dataEnd < 0 || m_corked || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        freeStream(m_stream);
        return;
    }
    if (m_retired)
        freeStream(m_retired);
    startTimer(m_retiredEvent, static_cast<int64_t>(pa_rtclock_now()) + tailUs(heardFrame()));
    m_retired = m_stream;
    m_stream = nullptr;
    m_dataEnd = -1;
}

void PulseOutput::endRetired()
{
    freeStream(m_retired);
    if (!m_waitForRetired)
        return;
    m_waitForRetired = false;
    const bool started = m_phase == Phase::Playing || m_phase == Phase::Ending
        || (m_phase == Phase::Ended && m_dataEnd >= 0);
    if (!m_stream || !m_corked || !started)
        return;
    unrefOperation(pa_stream_cork(m_stream, 0, nullptr, nullptr));
    m_corked = false;
    m_timingIntervalMs = 0;
    requestTiming();
    // An entry so short that its end was reported while it waited is heard
    // whole before the stream is corked again.
    if (m_phase == Phase::Ended)
        startTimer(m_tailEvent, static_cast<int64_t>(pa_rtclock_now()) + tailUs(m_startFrame));
}

void PulseOutput::releaseLocked()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    for (pa_time_event** event :
         {&m_retryEvent, &m_endEvent, &m_tailEvent, &m_retiredEvent, &m_timingEvent, &m_releaseEvent}) {
        if (*event)
            api->time_free(*event);
        *event = nullptr;
    }
    freeStream(m_stream);
    freeStream(m_retired);
    m_waitForRetired = false;
    m_corked = true;
    m_dataEnd = -1;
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
    pa_threaded_mainloop_lock(m_loop);
    if (m_phase == Phase::Playing || m_phase == Phase::Ending) {
        pa_threaded_mainloop_unlock(m_loop);
        drop();
        pa_threaded_mainloop_lock(m_loop);
    }
    // An entry that ended by itself keeps playing its last frames; endTail()
    // frees the stream once they have been heard, unless the next open takes
    // it over first.
    if (m_phase == Phase::Lost)
        freeStream(m_stream);
    // A corked stream waits a little for the next open to take it over.
    if (m_stream && m_corked)
        startTimer(m_releaseEvent, static_cast<int64_t>(pa_rtclock_now()) + kReleaseMs * 1000);
    m_phase = Phase::Closed;
    m_source = nullptr;
    m_listener = nullptr;
    pa_threaded_mainloop_unlock(m_loop);
}

void PulseOutput::release()
{
    if (m_phase == Phase::Closed)
        freeStream(m_stream);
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
    if (s == out->m_stream && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
        out->reportLost(OutputFault::NoServer, std::string("the sound stream failed: ")
                        + pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

void PulseOutput::reportLost(OutputFault fault, const std::string& reason)
{
    // With no file open nobody is told; the next open finds the connection
    // failed and makes a new one. During open() the phase is still Closed:
    // open() sees the state itself.
    if (m_lostReported || m_phase == Phase::Closed || m_phase == Phase::Lost)
        return;
    m_lostReported = true;
    heardLocked(); // the last position the stream's timing knew
    m_phase = Phase::Lost;
    if (m_context)
        stopTimers();
    m_listener->outputLost(fault, reason);
}

// --- playing ---------------------------------------------------------------------

void PulseOutput::onWriteRequest(pa_stream* s, size_t, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (s == out->m_stream)
        out->fill();
}

// The stream started playing or ran dry: the clock needs fresh timing soon.
void PulseOutput::onPlayingChanged(pa_stream* s, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (s != out->m_stream)
        return;
    out->m_timingIntervalMs = 0;
    out->requestTiming();
}

void PulseOutput::requestTiming()
{
    if (!m_stream || m_corked)
        return;
    unrefOperation(pa_stream_update_timing_info(m_stream, nullptr, nullptr));
    m_timingIntervalMs = m_timingIntervalMs == 0 ? kTimingFirstMs : std::min(2 * m_timingIntervalMs, kTimingMaxMs);
    startTimer(m_timingEvent, static_cast<int64_t>(pa_rtclock_now()) + m_timingIntervalMs * 1000);
}

// Lock held. Queues `frames` of silence after what is queued.
void PulseOutput::writeSilence(int64_t frames)
{
    size_t bytes = static_cast<size_t>(frames) * m_frameBytes;
    void* data = nullptr;
    if (bytes == 0 || pa_stream_begin_write(m_stream, &data, &bytes) < 0 || !data)
        return;
    bytes = std::min(bytes, static_cast<size_t>(frames) * m_frameBytes);
    std::memset(data, 0, bytes);
    pa_stream_write(m_stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    m_queued += static_cast<int64_t>(bytes / m_frameBytes);
}

void PulseOutput::fill()
{
    if (m_phase != Phase::Playing)
        return;
    size_t wanted = pa_stream_writable_size(m_stream);
    if (wanted == static_cast<size_t>(-1))
        return;
    const int channels = m_format.channels;
    while (wanted >= m_frameBytes) {
        void* data = nullptr;
        size_t bytes = wanted;
        if (pa_stream_begin_write(m_stream, &data, &bytes) < 0 || !data)
            return;
        const int64_t frames = static_cast<int64_t>(std::min(bytes, wanted) / m_frameBytes);
        auto* samples = static_cast<float*>(data);
        const int64_t got = std::clamp<int64_t>(m_source->pull(samples, frames), 0, frames);
        if (got == 0) {
            pa_stream_cancel_write(m_stream);
            break;
        }
        clampToFullScale(samples, got * channels);
        const int64_t at = m_startFrame + m_written;
        for (int64_t f = 0; f < got; ++f) {
            float* hist = &m_history[static_cast<size_t>((at + f) % m_historyFrames) * channels];
            std::copy_n(samples + f * channels, channels, hist);
        }
        // The first frames of a start that runs on from the last entry go
        // exactly after its last frame, over its pad.
        const bool seek = std::exchange(m_seekToStart, false);
        const size_t length = static_cast<size_t>(got) * m_frameBytes;
        pa_stream_write(m_stream, data, length, nullptr,
                        seek ? at * static_cast<int64_t>(m_frameBytes) : 0, seek ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE);
        m_written += got;
        m_queued = m_startFrame + m_written;
        wanted -= length;
        if (got < frames)
            break;
    }
    if (wanted < m_frameBytes)
        return;
    if (!m_source->exhausted()) {
        startTimer(m_retryEvent, static_cast<int64_t>(pa_rtclock_now()) + kRetryMs * 1000);
        return;
    }
    m_phase = Phase::Ending;
    m_dataEnd = m_queued;
    writeSilence(msToFramesAt(kTailPadMs, m_format.sampleRate));
    // Should the stream's clock lag, the end is reported no later than when
    // everything would have been heard at the pace of real time.
    int64_t heard = heardFrame();
    if (heard < 0)
        heard = m_startFrame;
    m_endDeadlineUs = static_cast<int64_t>(pa_rtclock_now()) + framesToUs(std::max<int64_t>(m_dataEnd - heard, 0));
    checkEnd();
}

void PulseOutput::checkEnd()
{
    if (m_phase != Phase::Ending)
        return;
    const int64_t now = static_cast<int64_t>(pa_rtclock_now());
    const int64_t lead = msToFramesAt(kEndLeadMs, m_format.sampleRate);
    const int64_t heard = heardFrame();
    const int64_t left = heard < 0 ? m_dataEnd - m_startFrame : m_dataEnd - heard;
    const int64_t byDeadline = m_endDeadlineUs - kEndLeadMs * 1000;
    if (left > lead && now < byDeadline) {
        startTimer(m_endEvent, std::min(now + framesToUs(left - lead), byDeadline));
        return;
    }
    m_phase = Phase::Ended;
    m_drainReported = true;
    m_heard = m_written;
    startTimer(m_tailEvent, now + tailUs(heard));
    m_listener->outputDrained();
}

// The last entry's frames and pad have been heard and nothing ran on. With
// no file open (the next open failed or never came) the stream goes; an open
// file keeps it corked, ready to play at once. Nothing is left queued, so the
// next start's frames go where the queue ends.
void PulseOutput::endTail()
{
    if (m_dataEnd < 0)
        return;
    m_dataEnd = -1;
    stopTimer(m_timingEvent);
    if (m_phase == Phase::Closed) {
        freeStream(m_stream);
        m_corked = true;
    } else if (!m_corked) {
        unrefOperation(pa_stream_cork(m_stream, 1, nullptr, nullptr));
        m_corked = true;
    }
}

// How long until everything queued after the last entry's end has been heard,
// by the stream's clock (`heard`), or, while it tells nothing, by the time the
// end is reported.
int64_t PulseOutput::tailUs(int64_t heard) const
{
    if (heard < 0)
        heard = m_dataEnd - msToFramesAt(kEndLeadMs, m_format.sampleRate);
    return framesToUs(std::max<int64_t>(m_queued - heard, 0)) + kTailGraceMs * 1000;
}

int64_t PulseOutput::heardFrame()
{
    pa_usec_t usec = 0;
    if (!m_stream || pa_stream_get_time(m_stream, &usec) < 0)
        return -1;
    return usecToFrames(usec, m_format.sampleRate);
}

int64_t PulseOutput::heardLocked()
{
    if (m_phase != Phase::Playing && m_phase != Phase::Ending)
        return m_heard;
    const int64_t frame = heardFrame();
    if (frame >= 0)
        m_heard = std::clamp<int64_t>(frame - m_startFrame, m_heard, m_written);
    return m_heard;
}

void PulseOutput::start()
{
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    if ((m_phase != Phase::Idle && m_phase != Phase::Ended) || !m_stream) {
        pa_threaded_mainloop_unlock(m_loop);
        return;
    }
    stopTimer(m_endEvent);
    stopTimer(m_tailEvent);
    // While the last entry's frames still play, this start's frames follow
    // them without a gap; otherwise they go where the queue ends.
    m_seekToStart = m_dataEnd >= 0;
    m_startFrame = m_dataEnd >= 0 ? m_dataEnd : m_queued;
    m_dataEnd = -1;
    m_written = 0;
    m_heard = 0;
    m_drainReported = false;
    m_phase = Phase::Playing;
    fill();
    if (m_corked && !m_waitForRetired) {
        unrefOperation(pa_stream_cork(m_stream, 0, nullptr, nullptr));
        m_corked = false;
    }
    m_timingIntervalMs = 0;
    requestTiming();
    pa_threaded_mainloop_unlock(m_loop);
}

int64_t PulseOutput::playedFrames()
{
    if (!m_loop)
        return m_heard;
    pa_threaded_mainloop_lock(m_loop);
    const int64_t heard = heardLocked();
    pa_threaded_mainloop_unlock(m_loop);
    return heard;
}

// --- drop ------------------------------------------------------------------------

// Lock held. Rewrites what is about to be heard on m_stream as a short fade
// to silence, at the exact stream position those frames were written to (the
// server rewinds the device over what it had already taken), and waits until
// the fade has been heard (at most kDropWaitMs). Returns the stream frame
// where the sound ends, or -1 when nothing was playing.
int64_t PulseOutput::fadeOutLocked()
{
    if (!m_stream || m_corked)
        return -1;
    const int rate = m_format.sampleRate;
    const int channels = m_format.channels;
    const int64_t end = m_dataEnd >= 0 ? m_dataEnd : m_queued;
    int64_t heard = heardFrame();
    if (heard < 0)
        heard = m_startFrame; // no timing yet: nothing of this start has been heard
    int64_t fadeStart = std::min(heard + msToFramesAt(kFadeLeadMs, rate), end);
    fadeStart = std::max(fadeStart, end - m_historyFrames);
    const int64_t fadeFrames = std::min(msToFramesAt(kFadeMs, rate), end - fadeStart);
    if (fadeFrames <= 0)
        return end;
    // Silence over everything queued after the fade: a server that took more
    // of the queue than it rewinds at the cork plays no more of it.
    const int64_t silenceFrames = std::max(msToFramesAt(kDropWaitMs + 60, rate), m_queued - fadeStart - fadeFrames);
    std::vector<float> buffer(static_cast<size_t>((fadeFrames + silenceFrames) * channels), 0.f);
    for (int64_t f = 0; f < fadeFrames; ++f) {
        const float gain = static_cast<float>(fadeFrames - f) / static_cast<float>(fadeFrames + 1);
        const float* hist = &m_history[static_cast<size_t>((fadeStart + f) % m_historyFrames) * channels];
        for (int c = 0; c < channels; ++c)
            buffer[static_cast<size_t>(f * channels + c)] = hist[c] * gain;
    }
    pa_stream_write(m_stream, buffer.data(), buffer.size() * sizeof(float), nullptr,
                    fadeStart * static_cast<int64_t>(m_frameBytes), PA_SEEK_ABSOLUTE);
    m_queued = fadeStart + fadeFrames + silenceFrames;
    m_dataEnd = -1;
    // The fade is heard when the clock, as it stood, says so. Its later
    // readings are no help: the server rewinds over the rewritten frames, and
    // the interpolated time stands still until the next timing update.
    const int64_t fadeEnd = fadeStart + fadeFrames;
    const pa_usec_t heardAt = pa_rtclock_now() + static_cast<pa_usec_t>(framesToUs(fadeEnd - heard)) + 1000;
    waitLocked([&] { return m_phase == Phase::Lost || pa_rtclock_now() >= heardAt; }, kDropWaitMs);
    return fadeEnd;
}

int64_t PulseOutput::drop()
{
    if (!m_loop)
        return m_heard;
    pa_threaded_mainloop_lock(m_loop);
    if (m_phase != Phase::Playing && m_phase != Phase::Ending && m_phase != Phase::Ended) {
        const int64_t heard = m_heard;
        pa_threaded_mainloop_unlock(m_loop);
        return heard;
    }
    heardLocked();
    stopTimers();
    m_phase = Phase::Dropping;
    const int64_t fadeEnd = fadeOutLocked();
    if (m_phase == Phase::Lost) {
        pa_threaded_mainloop_unlock(m_loop);
        return m_heard;
    }
    // Once the end was reported, all of it counts as heard.
    if (!m_drainReported && fadeEnd >= 0)
        m_heard = std::clamp<int64_t>(fadeEnd - m_startFrame, m_heard, m_written);
    corkAndFlushLocked();
    if (m_phase != Phase::Lost)
        m_phase = Phase::Idle;
    m_drainReported = false;
    const int64_t heard = m_heard;
    pa_threaded_mainloop_unlock(m_loop);
    return heard;
}

void PulseOutput::corkAndFlushLocked()
{
    if (!m_stream)
        return;
    runOperation(pa_stream_cork(m_stream, 1, onOperationDone, this), kOperationTimeoutMs);
    m_corked = true;
    m_dataEnd = -1;
    runOperation(pa_stream_flush(m_stream, onOperationDone, this), kOperationTimeoutMs);
    // The next start's data goes where the server's write index now is, which
    // only a timing update after the flush tells.
    runOperation(pa_stream_update_timing_info(m_stream, onOperationDone, this), kOperationTimeoutMs);
    const pa_timing_info* info = pa_stream_get_timing_info(m_stream);
    int64_t next = m_queued;
    if (info && !info->write_index_corrupt)
        next = info->write_index / static_cast<int64_t>(m_frameBytes);
    // pa_stream_get_time never goes back, so the next start cannot begin before it.
    next = std::max(next, heardFrame());
    m_queued = next;
}
