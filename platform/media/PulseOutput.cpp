#include "platform/media/PulseOutput.h"

#include "platform/media/EMCIDeviceError.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kConnectTimeoutMs = 3000;   // connect and stream set-up together
constexpr int kOperationTimeoutMs = 1000; // cork, flush, timing updates
constexpr int kRetryMs = 5;               // source momentarily empty: try again this soon
constexpr int kFadeMs = 5;                // drop() fades out over this
constexpr int kFadeLeadMs = 10;           // the fade starts this far after the heard position
constexpr int kDropWaitMs = 40;           // drop() waits at most this for the fade to be heard
constexpr int kTailPadMs = 5;             // silence after the last frame, so the server's resampler
                                          // lets the last frames out instead of keeping them
constexpr int kPrebufMs = 10;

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

std::unique_ptr<AudioOutput> makePulseOutput()
{
    return std::make_unique<PulseOutput>();
}

PulseOutput::~PulseOutput()
{
    close();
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

void PulseOutput::fail(const std::string& text)
{
    m_closing = true;
    releaseLocked();
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
    m_phase = Phase::Closed;
    throw EMCIDeviceError(text);
}

void PulseOutput::open(const AudioFormat& format, SampleSource& source, OutputListener& listener)
{
    close();

    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = format.sampleRate > 0 ? static_cast<uint32_t>(format.sampleRate) : 0;
    spec.channels = format.channels > 0 && format.channels <= 255 ? static_cast<uint8_t>(format.channels) : 0;
    if (format.channels < 1 || format.channels > kMaxChannels || format.sampleRate < kMinSampleRate
        || format.sampleRate > kMaxSampleRate || !pa_sample_spec_valid(&spec)) {
        throw EMCIDeviceError("the sound output cannot play " + std::to_string(format.channels)
                              + " channels at " + std::to_string(format.sampleRate) + " Hz");
    }
    m_format = format;
    m_frameBytes = pa_frame_size(&spec);
    m_source = &source;
    m_listener = &listener;
    m_closing = false;
    m_lostReported = false;
    m_startIndex = 0;
    m_written = 0;
    m_heard = 0;

    m_loop = pa_threaded_mainloop_new();
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0) {
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
        throw EMCIDeviceError("cannot start the sound output's thread");
    }
    pa_threaded_mainloop_lock(m_loop);
    const pa_usec_t deadline = pa_rtclock_now() + kConnectTimeoutMs * PA_USEC_PER_MSEC;
    auto remainingMs = [&] {
        const pa_usec_t now = pa_rtclock_now();
        return now >= deadline ? 0 : static_cast<int>((deadline - now) / 1000);
    };

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Plejer");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Plejer", props);
    if (!m_context) {
        pa_proplist_free(props);
        fail("cannot create a sound server connection");
    }
    pa_context_set_state_callback(m_context, onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        pa_proplist_free(props);
        fail(std::string("no sound server: ") + pa_strerror(pa_context_errno(m_context)));
    }
    const bool answered = waitLocked([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))
                                               || pa_context_get_state(m_context) == PA_CONTEXT_READY; },
                                     remainingMs());
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        pa_proplist_free(props);
        fail(answered ? std::string("no sound server: ") + pa_strerror(pa_context_errno(m_context))
                      : "no sound server: it did not answer within "
                            + std::to_string(kConnectTimeoutMs / 1000) + " s");
    }

    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
    m_stream = pa_stream_new_with_proplist(m_context, "Playback", &spec, &map, props);
    pa_proplist_free(props);
    if (!m_stream)
        fail(std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context)));
    pa_stream_set_state_callback(m_stream, onStreamState, this);
    pa_stream_set_write_callback(m_stream, onWriteRequest, this);

    pa_buffer_attr attr;
    const uint32_t tlength = static_cast<uint32_t>(pa_usec_to_bytes(m_bufferMs * PA_USEC_PER_MSEC, &spec));
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = tlength;
    attr.minreq = static_cast<uint32_t>(tlength / 4 / m_frameBytes * m_frameBytes);
    attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(kPrebufMs * PA_USEC_PER_MSEC, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING
                                                      | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        fail(std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context)));
    const bool settled = waitLocked([&] { return pa_stream_get_state(m_stream) != PA_STREAM_CREATING; },
                                    remainingMs());
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        fail(settled ? std::string("the sound server refused the stream: ") + pa_strerror(pa_context_errno(m_context))
                     : "the sound server did not set up the stream within "
                           + std::to_string(kConnectTimeoutMs / 1000) + " s");
    }

    // Room for everything queued in the server (its buffer and the device's).
    m_historyFrames = static_cast<int64_t>(format.sampleRate) * (2 * m_bufferMs + 1000) / 1000;
    m_history.assign(static_cast<size_t>(m_historyFrames) * format.channels, 0.f);
    m_phase = Phase::Idle;
    pa_threaded_mainloop_unlock(m_loop);
}

void PulseOutput::releaseLocked()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    if (m_retryEvent)
        api->time_free(m_retryEvent);
    if (m_drainCheckEvent)
        api->time_free(m_drainCheckEvent);
    m_retryEvent = nullptr;
    m_drainCheckEvent = nullptr;
    if (m_stream) {
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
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
    drop();
    pa_threaded_mainloop_lock(m_loop);
    m_closing = true;
    releaseLocked();
    m_phase = Phase::Closed;
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
    m_history.clear();
    m_source = nullptr;
    m_listener = nullptr;
}

// --- state callbacks -------------------------------------------------------------

void PulseOutput::onContextState(pa_context* c, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        out->reportLost(std::string("the sound server went away: ") + pa_strerror(pa_context_errno(c)));
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

void PulseOutput::onStreamState(pa_stream* s, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        out->reportLost(std::string("the sound stream failed: ")
                        + pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    pa_threaded_mainloop_signal(out->m_loop, 0);
}

void PulseOutput::reportLost(const std::string& reason)
{
    // During open() m_phase is still Closed: open() sees the state itself.
    if (m_closing || m_lostReported || m_phase == Phase::Closed)
        return;
    m_lostReported = true;
    heardLocked(); // the last position the stream's timing knew
    m_phase = Phase::Lost;
    if (m_context) {
        if (m_retryEvent)
            pa_context_rttime_restart(m_context, m_retryEvent, PA_USEC_INVALID);
        if (m_drainCheckEvent)
            pa_context_rttime_restart(m_context, m_drainCheckEvent, PA_USEC_INVALID);
    }
    m_listener->outputLost(reason);
}

// --- playing ---------------------------------------------------------------------

void PulseOutput::scheduleRetry(pa_time_event*& event, pa_time_event_cb_t cb, int ms)
{
    const pa_usec_t when = pa_rtclock_now() + static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC;
    if (event)
        pa_context_rttime_restart(m_context, event, when);
    else
        event = pa_context_rttime_new(m_context, when, cb, this);
}

void PulseOutput::onWriteRequest(pa_stream*, size_t, void* self)
{
    static_cast<PulseOutput*>(self)->fill();
}

void PulseOutput::onRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    static_cast<PulseOutput*>(self)->fill();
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
        for (int64_t f = 0; f < got; ++f) {
            float* hist = &m_history[static_cast<size_t>((m_written + f) % m_historyFrames) * channels];
            std::copy_n(samples + f * channels, channels, hist);
        }
        pa_stream_write(m_stream, data, static_cast<size_t>(got) * m_frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        m_written += got;
        wanted -= static_cast<size_t>(got) * m_frameBytes;
        if (got < frames)
            break;
    }
    if (wanted < m_frameBytes)
        return;
    if (m_source->exhausted()) {
        m_phase = Phase::Draining;
        writeSilence(static_cast<int64_t>(m_format.sampleRate) * kTailPadMs / 1000);
        unrefOperation(pa_stream_drain(m_stream, onDrained, this));
    } else {
        scheduleRetry(m_retryEvent, onRetry, kRetryMs);
    }
}

void PulseOutput::writeSilence(int64_t frames)
{
    size_t bytes = static_cast<size_t>(frames) * m_frameBytes;
    void* data = nullptr;
    if (bytes == 0 || pa_stream_begin_write(m_stream, &data, &bytes) < 0 || !data)
        return;
    bytes = std::min(bytes, static_cast<size_t>(frames) * m_frameBytes);
    std::memset(data, 0, bytes);
    pa_stream_write(m_stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseOutput::onDrained(pa_stream* s, int success, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    pa_threaded_mainloop_signal(out->m_loop, 0);
    if (!success || out->m_phase != Phase::Draining || out->m_drainReported)
        return;
    // The server acknowledges a drain once the device has taken the last sample;
    // the device still holds its own buffer, whose length the last timing
    // update tells. After the queue ran dry the stream's time no longer
    // advances, so the end is reported when that buffer has played.
    pa_usec_t deviceUs = 0;
    if (const pa_timing_info* info = pa_stream_get_timing_info(s))
        deviceUs = info->sink_usec + info->transport_usec;
    deviceUs = std::min<pa_usec_t>(deviceUs, 2 * PA_USEC_PER_SEC);
    out->m_drainDeadlineUs = static_cast<int64_t>(pa_rtclock_now() + deviceUs);
    out->finishDrain();
}

void PulseOutput::onDrainCheck(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    static_cast<PulseOutput*>(self)->finishDrain();
}

void PulseOutput::finishDrain()
{
    if (m_phase != Phase::Draining || m_drainReported)
        return;
    const int64_t now = static_cast<int64_t>(pa_rtclock_now());
    if (heardLocked() < m_written && now < m_drainDeadlineUs) {
        const int64_t waitMs = (m_drainDeadlineUs - now + 999) / 1000;
        scheduleRetry(m_drainCheckEvent, onDrainCheck, static_cast<int>(waitMs));
        return;
    }
    m_heard = m_written;
    m_drainReported = true;
    m_listener->outputDrained();
}

int64_t PulseOutput::heardLocked()
{
    if (m_phase != Phase::Playing && m_phase != Phase::Draining && m_phase != Phase::Dropping)
        return m_heard;
    if (m_drainReported)
        return m_heard;
    pa_usec_t usec = 0;
    if (pa_stream_get_time(m_stream, &usec) < 0)
        return m_heard;
    const int64_t heard = usecToFrames(usec, m_format.sampleRate) - m_startIndex / static_cast<int64_t>(m_frameBytes);
    m_heard = std::clamp<int64_t>(heard, m_heard, m_written);
    return m_heard;
}

void PulseOutput::start()
{
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_phase != Phase::Idle) {
        pa_threaded_mainloop_unlock(m_loop);
        return;
    }
    m_written = 0;
    m_heard = 0;
    m_drainReported = false;
    m_phase = Phase::Playing;
    fill();
    unrefOperation(pa_stream_cork(m_stream, 0, nullptr, nullptr));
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

int64_t PulseOutput::drop()
{
    if (!m_loop)
        return m_heard;
    pa_threaded_mainloop_lock(m_loop);
    if (m_phase != Phase::Playing && m_phase != Phase::Draining) {
        const int64_t heard = m_heard;
        pa_threaded_mainloop_unlock(m_loop);
        return heard;
    }
    const int64_t heardNow = heardLocked();
    const bool drained = m_drainReported;
    m_phase = Phase::Dropping;
    m_drainReported = false;
    if (m_retryEvent)
        pa_context_rttime_restart(m_context, m_retryEvent, PA_USEC_INVALID);
    if (m_drainCheckEvent)
        pa_context_rttime_restart(m_context, m_drainCheckEvent, PA_USEC_INVALID);

    int64_t result = drained ? m_written : heardNow;
    if (!drained && heardNow < m_written) {
        // Rewrite what is about to be heard: the next few ms faded to zero, then
        // silence, at the exact stream position those frames were written to.
        // The server rewinds the device over what it had already taken.
        const int rate = m_format.sampleRate;
        const int channels = m_format.channels;
        int64_t fadeStart = std::min(heardNow + static_cast<int64_t>(rate) * kFadeLeadMs / 1000, m_written);
        fadeStart = std::max(fadeStart, m_written - m_historyFrames);
        const int64_t fadeFrames = std::min<int64_t>(static_cast<int64_t>(rate) * kFadeMs / 1000, m_written - fadeStart);
        const int64_t silenceFrames = static_cast<int64_t>(rate) * (kDropWaitMs + 60) / 1000;
        std::vector<float> buffer(static_cast<size_t>((fadeFrames + silenceFrames) * channels), 0.f);
        for (int64_t f = 0; f < fadeFrames; ++f) {
            const float gain = static_cast<float>(fadeFrames - f) / static_cast<float>(fadeFrames + 1);
            const float* hist = &m_history[static_cast<size_t>((fadeStart + f) % m_historyFrames) * channels];
            for (int c = 0; c < channels; ++c)
                buffer[static_cast<size_t>(f * channels + c)] = hist[c] * gain;
        }
        pa_stream_write(m_stream, buffer.data(), buffer.size() * sizeof(float), nullptr,
                        m_startIndex + fadeStart * static_cast<int64_t>(m_frameBytes), PA_SEEK_ABSOLUTE);
        const int64_t fadeEnd = fadeStart + fadeFrames;
        waitLocked([&] { return m_phase == Phase::Lost || heardLocked() >= fadeEnd; }, kDropWaitMs);
        result = fadeEnd;
    }
    if (m_phase == Phase::Lost) {
        pa_threaded_mainloop_unlock(m_loop);
        return m_heard;
    }
    m_heard = std::max(m_heard, result);
    silenceAndFlushLocked();
    if (m_phase != Phase::Lost)
        m_phase = Phase::Idle;
    const int64_t heard = m_heard;
    pa_threaded_mainloop_unlock(m_loop);
    return heard;
}

void PulseOutput::silenceAndFlushLocked()
{
    runOperation(pa_stream_cork(m_stream, 1, onOperationDone, this), kOperationTimeoutMs);
    runOperation(pa_stream_flush(m_stream, onOperationDone, this), kOperationTimeoutMs);
    // The next start's data goes where the server's write index now is, which
    // only a timing update after the flush tells.
    runOperation(pa_stream_update_timing_info(m_stream, onOperationDone, this), kOperationTimeoutMs);
    const pa_timing_info* info = pa_stream_get_timing_info(m_stream);
    int64_t next = m_startIndex + m_written * static_cast<int64_t>(m_frameBytes);
    if (info && !info->write_index_corrupt)
        next = info->write_index;
    // pa_stream_get_time never goes back, so the next start cannot begin before it.
    pa_usec_t usec = 0;
    if (pa_stream_get_time(m_stream, &usec) == 0)
        next = std::max<int64_t>(next, usecToFrames(usec, m_format.sampleRate) * static_cast<int64_t>(m_frameBytes));
    m_startIndex = next;
}
