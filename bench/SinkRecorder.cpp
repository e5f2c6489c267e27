#include "bench/SinkRecorder.h"
#include "bench/Measure.h"

#include <pipewire/pipewire.h>
#include <pulse/pulseaudio.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bench {

SinkRecorder::SinkRecorder(const std::string& server, const std::string& source)
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0)
        throw std::runtime_error("cannot start the recorder's main loop");
    pa_threaded_mainloop_lock(m_loop);
    // Must be called with the main loop locked: it reads the context's error under the lock, then
    // releases it before throwing.
    auto fail = [&](const std::string& what) {
        const std::string text = what + ": " + (m_context ? pa_strerror(pa_context_errno(m_context)) : "");
        pa_threaded_mainloop_unlock(m_loop);
        throw std::runtime_error(text);
    };
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "plejer-bench-recorder");
    pa_context_set_state_callback(m_context, onContext, this);
    if (pa_context_connect(m_context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        fail("the recorder cannot connect");
    const double deadline = now() + 5;
    while (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || now() > deadline)
            fail("the recorder cannot connect");
        // Waiting releases the lock, so the loop's thread can run onContext, whose signal wakes
        // this one; the state is then tested again.
        pa_threaded_mainloop_wait(m_loop);
    }
    const pa_sample_spec spec {PA_SAMPLE_FLOAT32LE, uint32_t(kRate), 2};
    m_stream = pa_stream_new(m_context, "bench-record", &spec, nullptr);
    pa_stream_set_state_callback(m_stream, onState, this);
    pa_stream_set_read_callback(m_stream, onRead, this);
    // Small fragments, and a latency request (PA_STREAM_ADJUST_LATENCY): left
    // to itself an idle null sink renders a second or two ahead, and its
    // monitor then hands out the recording in bursts whose latency is only
    // known after the fact, which loses the clock whenever a stream starts.
    // The request makes the sink render at most kFragmentMs ahead, as a
    // low-latency sound card would.
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    // 10 ms of 48 kHz stereo float is 480 frames of 8 bytes, so 3840 bytes. The fields set to -1
    // above are left to the server.
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentMs * 1000, &spec));
    // The two timing flags keep the latency estimate up to date, so that onRead can ask for it
    // without a round trip to the server.
    const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(m_stream, source.c_str(), &attr, flags) < 0)
        fail("the recorder cannot record " + source);
    while (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)) || now() > deadline)
            fail("the recorder cannot record " + source);
        pa_threaded_mainloop_wait(m_loop);
    }
    // onRead runs under this lock, so nothing would be recorded if it were still held during the
    // wait below.
    pa_threaded_mainloop_unlock(m_loop);
    // The first fragments carry what the monitor held before the request took
    // effect; wait until the stream's latency has settled.
    const double settled = now() + 5;
    for (;;) {
        sleepFor(0.05);
        std::lock_guard lock(m_mutex);
        // Settled means more than 20 stamps, the last within 20 ms of zero latency. After 5 s the
        // recorder goes on regardless.
        if (now() > settled || (m_stamps.size() > 20 && std::fabs(m_stamps.back().latency) < 0.02))
            break;
    }
    sleepFor(0.3);
}

SinkRecorder::SinkRecorder(const char* runtimeDir)
{
    pw_init(nullptr, nullptr);
    m_pwLoop = pw_thread_loop_new("bench-record", nullptr);
    if (!m_pwLoop || pw_thread_loop_start(m_pwLoop) < 0)
        throw std::runtime_error("cannot start the recorder's PipeWire loop");
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &SinkRecorder::onProcess;
        return e;
    }();
    // The stream's context connects through this process's environment.
    const char* before = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const std::string saved = before ? before : "";
    setenv("PIPEWIRE_RUNTIME_DIR", runtimeDir, 1);
    pw_thread_loop_lock(m_pwLoop);
    m_pwStream = pw_stream_new_simple(
        pw_thread_loop_get_loop(m_pwLoop), "bench-record",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
                          PW_KEY_TARGET_OBJECT, "null", PW_KEY_STREAM_CAPTURE_SINK, "true", nullptr),
        &events, this);
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kRate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const bool connected = m_pwStream
        && pw_stream_connect(m_pwStream, PW_DIRECTION_INPUT, PW_ID_ANY,
                             pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                             | PW_STREAM_FLAG_RT_PROCESS),
                             params, 1) == 0;
    pw_thread_loop_unlock(m_pwLoop);
    if (before)
        setenv("PIPEWIRE_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("PIPEWIRE_RUNTIME_DIR");
    if (!connected)
        throw std::runtime_error("the recorder cannot record the PipeWire null sink");
    const double deadline = now() + 5;
    while (frames() < kRate / 2) {
        if (now() > deadline)
            throw std::runtime_error("the PipeWire null sink gives the recorder nothing");
        sleepFor(0.02);
    }
}

void SinkRecorder::onProcess(void* self)
{
    auto* r = static_cast<SinkRecorder*>(self);
    pw_buffer* b = pw_stream_dequeue_buffer(r->m_pwStream);
    if (!b)
        return;
    pw_time t{};
    const bool timed = pw_stream_get_time_n(r->m_pwStream, &t, sizeof t) == 0 && t.rate.denom > 0;
    const spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk) {
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t bytes = std::min(d.chunk->size, d.maxsize - offset);
        const auto* f = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
        std::lock_guard lock(r->m_mutex);
        if (timed)
            r->m_stamps.push_back({int64_t(r->m_samples.size() / 2), double(t.now) / 1e9,
                                   double(t.delay) * t.rate.num / t.rate.denom});
        r->m_samples.insert(r->m_samples.end(), f, f + bytes / sizeof(float));
    }
    pw_stream_queue_buffer(r->m_pwStream, b);
}

SinkRecorder::~SinkRecorder()
{
    if (m_pwLoop) {
        pw_thread_loop_lock(m_pwLoop);
        if (m_pwStream)
            pw_stream_destroy(m_pwStream);
        pw_thread_loop_unlock(m_pwLoop);
        pw_thread_loop_stop(m_pwLoop);
        pw_thread_loop_destroy(m_pwLoop);
    }
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_stream) {
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void SinkRecorder::onContext(pa_context*, void* self)
{
    pa_threaded_mainloop_signal(static_cast<SinkRecorder*>(self)->m_loop, 0);
}

void SinkRecorder::onState(pa_stream*, void* self)
{
    pa_threaded_mainloop_signal(static_cast<SinkRecorder*>(self)->m_loop, 0);
}

void SinkRecorder::onRead(pa_stream* s, size_t, void* self)
{
    auto* r = static_cast<SinkRecorder*>(self);
    // Taken before m_mutex is, so a caller copying the samples does not delay the stamp.
    const double arrival = now();
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
            return;
        pa_usec_t usec = 0;
        int negative = 0;
        const bool timed = pa_stream_get_latency(s, &usec, &negative) == 0;
        {
            std::lock_guard lock(r->m_mutex);
            // Read before the insertion below, so it is the index of this fragment's first frame.
            // A fragment without a known latency gets no stamp, but its samples are kept and later
            // indexes stay right.
            const int64_t first = int64_t(r->m_samples.size() / 2);
            if (timed)
                r->m_stamps.push_back({first, arrival, (negative ? -1.0 : 1.0) * double(usec) / 1e6});
            const size_t count = bytes / sizeof(float);
            if (data) {
                const auto* f = static_cast<const float*>(data);
                r->m_samples.insert(r->m_samples.end(), f, f + count);
            } else {
                // The hole keeps its full length, otherwise every later frame would map to too
                // early a time.
                r->m_samples.insert(r->m_samples.end(), count, 0.f);   // a hole: silence
            }
        }
        pa_stream_drop(s);
    }
}

int64_t SinkRecorder::frames() const
{
    std::lock_guard lock(m_mutex);
    return int64_t(m_samples.size() / 2);
}

std::vector<float> SinkRecorder::samples(int64_t from) const
{
    std::lock_guard lock(m_mutex);
    // A negative index counts as 0, and one past the end gives an empty copy.
    const size_t begin = std::min(m_samples.size(), size_t(std::max<int64_t>(0, from)) * 2);
    return {m_samples.begin() + long(begin), m_samples.end()};
}

SinkRecorder::Clock SinkRecorder::clock(double t0, double t1) const
{
    std::vector<double> offsets;
    {
        std::lock_guard lock(m_mutex);
        for (const Stamp& s : m_stamps)
            if (s.arrival >= t0 && s.arrival <= t1)
                offsets.push_back(s.arrival - s.latency - double(s.frame) / kRate);
    }
    Clock c;
    // Too few stamps leave the clock invalid, which callers must check before using the offset.
    if (offsets.size() < 5)
        return c;
    std::sort(offsets.begin(), offsets.end());
    c.offset = offsets[offsets.size() / 2];
    // With 200 offsets this is half the distance between the sorted entries 20 and 180, so a few
    // late fragments do not widen it.
    c.spread = (offsets[offsets.size() * 9 / 10] - offsets[offsets.size() / 10]) / 2;
    c.valid = true;
    return c;
}

int64_t SinkRecorder::firstSound(const std::vector<float>& s, int64_t from, float threshold)
{
    for (int64_t f = std::max<int64_t>(0, from); f < int64_t(s.size() / 2); ++f)
        if (std::fabs(s[size_t(2 * f)]) > threshold || std::fabs(s[size_t(2 * f + 1)]) > threshold)
            return f;
    return -1;
}

int64_t SinkRecorder::firstSilence(const std::vector<float>& s, int64_t from, int64_t runFrames, float threshold)
{
    int64_t run = 0;
    for (int64_t f = std::max<int64_t>(0, from); f < int64_t(s.size() / 2); ++f) {
        const bool quiet = std::fabs(s[size_t(2 * f)]) <= threshold && std::fabs(s[size_t(2 * f + 1)]) <= threshold;
        run = quiet ? run + 1 : 0;
        // For a run of 960 frames that starts at 5000, the test first holds at 5959, and 5959 -
        // 960 + 1 gives 5000 back. The run is counted from `from`, so the result never lies before
        // it.
        if (run >= runFrames)
            return f - runFrames + 1;
    }
    return -1;
}

double SinkRecorder::missingOnsetMs(const std::vector<float>& s, int64_t sound, double rampMs)
{
    auto peak = [&](int64_t from, int64_t frames) {
        float p = 0;
        for (int64_t f = from; f < from + frames && 2 * f + 1 < int64_t(s.size()); ++f)
            p = std::max({p, std::fabs(s[size_t(2 * f)]), std::fabs(s[size_t(2 * f + 1)])});
        return double(p);
    };
    // Measured after the rise, provided rampMs is below 50. Where the recording ends earlier the
    // peak is 0, and the result is NAN.
    const double level = peak(sound + kRate / 20, kRate / 50);
    if (sound < 0 || level <= 0)
        return NAN;
    // Over the first 2.5 ms (a period of the lowest tone) the peak is reached
    // near its end: the rise had gone on for missing + 2.5 ms by then.
    const double windowMs = 2.5;
    const double first = peak(sound, int64_t(kRate * windowMs / 1000));
    // With a 20 ms ramp, a level of 0.5 and a first peak of 0.1, the rise had gone on for 4 ms, so
    // 1.5 ms are missing. A sound that starts at full level gives 17.5 ms, not 20.
    return std::max(0.0, rampMs * first / level - windowMs);
}

}
