#include "platform/media/output/PipeWireOutput.h"

#include "platform/media/output/Fade.h"
#include "platform/media/output/OutputRules.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

namespace {

constexpr const char* kNoSink = "the sound server has no output device";
constexpr int kRewakeMs = 100;            // how long a stream that was never run stays paused before it is woken
constexpr int kChannels = StreamFeed::kChannels;

std::atomic<uint64_t> g_missedBlocks{0};
std::atomic<int64_t> g_longestCallbackNs{0};

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Times one run of the process callback; the longest run that began while
// playing is kept for longestCallbackNs().
class CallbackTimer {
public:
    explicit CallbackTimer(bool playing) : m_playing(playing), m_begin(monotonicNs()) {}
    ~CallbackTimer()
    {
        if (!m_playing)
            return;
        const int64_t took = monotonicNs() - m_begin;
        int64_t longest = g_longestCallbackNs.load(std::memory_order_relaxed);
        while (took > longest && !g_longestCallbackNs.compare_exchange_weak(longest, took, std::memory_order_relaxed)) {}
    }
    CallbackTimer(const CallbackTimer&) = delete;
    CallbackTimer& operator=(const CallbackTimer&) = delete;

private:
    bool m_playing;
    int64_t m_begin;
};

} // namespace

namespace {

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    return events;
}();

} // namespace

PipeWireOutput::PipeWireOutput()
    : m_latencyFixed(std::getenv("PIPEWIRE_LATENCY") != nullptr),
      m_feed(std::make_unique<StreamFeed>(kStreamRate, [this](const std::function<void()>& f) { onDataThread(f); }))
{
}

PipeWireOutput::~PipeWireOutput()
{
    if (!m_loop)
        return;
    close();
    {
        ThreadLoopGuard guard(*m_loop);
        releaseLocked();
    }
    m_loop.reset();
}

// --- the data thread --------------------------------------------------------------

int PipeWireOutput::runCommand(spa_loop*, bool, uint32_t, const void* data, size_t, void*)
{
    (*static_cast<std::function<void()>* const*>(data))->operator()();
    return 0;
}

// Runs f on the data thread between two cycles and returns once it ran (at
// once, here, when there is no stream and so no process to race).
template <class F>
void PipeWireOutput::onDataThread(F&& f)
{
    std::function<void()> call(std::forward<F>(f));
    if (!m_connection || !m_stream) {
        call();
        return;
    }
    std::function<void()>* p = &call;
    pw_loop_invoke(m_connection->dataLoop(), &PipeWireOutput::runCommand, 0, &p, sizeof(p), true, this);
}

void PipeWireOutput::onProcess(void* self)
{
    auto* out = static_cast<PipeWireOutput*>(self);
    StreamFeed& f = *out->m_feed;
    const bool playing = f.pulling();
    const CallbackTimer timer(playing);
    // The graph waits for this thread every block: it feeds the daemon
    // (OutputRules.h; PipeWire's own module asks RTKit for a priority on a
    // desktop, a process with CAP_SYS_NICE needs nobody).
    if (!std::exchange(out->m_priorityAsked, true))
        askFeedPriority(kPipeWireFeedPriority);
    pw_buffer* b = pw_stream_dequeue_buffer(out->m_stream);
    if (!b) {
        if (playing)
            g_missedBlocks.fetch_add(1, std::memory_order_relaxed);
        out->m_lastTicks = -1;
        out->m_prevTicks = -1;
        out->m_prevCycle = 0;
        return;
    }
    spa_data& d = b->buffer->datas[0];
    auto* dst = static_cast<float*>(d.data);
    if (!dst) {
        pw_stream_queue_buffer(out->m_stream, b);
        return;
    }
    const int64_t stride = sizeof(float) * kChannels;
    int64_t frames = d.maxsize / stride;
    if (b->requested)
        frames = std::min<int64_t>(frames, static_cast<int64_t>(b->requested));

    // What the graph has presented: everything handed out before this block,
    // less what is still on its way to the device.
    pw_time t{};
    const bool timed = pw_stream_get_time_n(out->m_stream, &t, sizeof(t)) == 0 && t.rate.denom > 0 && t.rate.num > 0;
    if (timed) {
        const int64_t delay = t.delay * kStreamRate * t.rate.num / t.rate.denom;
        const int64_t queuedFrames = static_cast<int64_t>(t.queued) / stride + static_cast<int64_t>(t.buffered);
        f.clock(delay + queuedFrames, t.now);
    }
    // While it plays, the graph's clock moves on by the last block from one
    // cycle to the next; by two or more, and this stream missed the cycles between.
    const int64_t ticks = timed ? static_cast<int64_t>(t.ticks) : -1;
    if (playing && ticks >= 0 && out->m_lastTicks >= 0) {
        const int64_t expected = f.lastBlock() * t.rate.denom / (int64_t(t.rate.num) * kStreamRate);
        const int64_t moved = ticks - out->m_lastTicks;
        if (expected > 0 && moved > expected + expected / 2)
            g_missedBlocks.fetch_add(static_cast<uint64_t>((moved + expected / 2) / expected - 1),
                                     std::memory_order_relaxed);
    }

    // The graph plays each block in the cycle after the one that asked for
    // it, at that cycle's size: of a block longer than the cycle now running
    // it plays the first frames and lets the rest go (PipeWire 0.3.65, where
    // the graph's block size shrank between the two; the size asked for,
    // b->requested, may still be the old one then). The rest goes out again,
    // first. Only where the graph runs at the stream's rate, so that no
    // resampler stands between the block and the cycle, and the clock says
    // the last cycle was the one before this.
    const spa_io_position* position = out->m_position.load(std::memory_order_acquire);
    const int64_t cycle = position && position->clock.rate.num == 1 && position->clock.rate.denom == kStreamRate
        ? static_cast<int64_t>(position->clock.duration) : 0;
    if (cycle > 0 && ticks >= 0 && out->m_prevTicks >= 0 && out->m_prevCycle > 0
        && ticks - out->m_prevTicks == out->m_prevCycle && cycle < f.lastBlock())
        f.cut(cycle);
    out->m_prevTicks = ticks;
    out->m_prevCycle = cycle;
    const int64_t content = f.hand(dst, frames);
    // Still playing, the source is not at its end: a short block is one it,
    // or the feed, fell behind in.
    const bool stillPlaying = f.pulling();
    if (stillPlaying && content < frames)
        g_missedBlocks.fetch_add(1, std::memory_order_relaxed);
    else if (!stillPlaying && f.ended() && content < frames)
        ++out->m_starvedBlocks;
    out->m_lastTicks = stillPlaying ? ticks : -1;
    ++out->m_blocks;

    d.chunk->offset = 0;
    d.chunk->stride = static_cast<int32_t>(stride);
    d.chunk->size = static_cast<uint32_t>(frames * stride);
    pw_stream_queue_buffer(out->m_stream, b);

    if (f.becameSilent())
        pw_loop_signal_event(pw_thread_loop_get_loop(out->m_loop->get()), out->m_feedEvent);
}

void PipeWireOutput::onIoChanged(void* self, uint32_t id, void* area, uint32_t size)
{
    if (id != SPA_IO_Position)
        return;
    const auto* position = area && size >= sizeof(spa_io_position) ? static_cast<const spa_io_position*>(area) : nullptr;
    static_cast<PipeWireOutput*>(self)->m_position.store(position, std::memory_order_release);
}

// --- the thread loop's thread ------------------------------------------------------

// Nothing is left to pull and everything was heard: a stream with nothing
// to play asks nothing of the graph.
void PipeWireOutput::onFeedEvent(void* self, uint64_t)
{
    auto* out = static_cast<PipeWireOutput*>(self);
    out->followPresenceLocked();
    out->m_loop->signal();
}

void PipeWireOutput::onStreamState(void* self, pw_stream_state, pw_stream_state state, const char* error)
{
    auto* out = static_cast<PipeWireOutput*>(self);
    if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && out->m_stream)) {
        out->m_streamFailed = true;
        out->m_streamError = error ? error : "the stream was disconnected";
        out->reportLostLocked(OutputFault::Refused, "the sound server ended the stream: " + out->m_streamError);
    }
    out->m_loop->signal();
}

void PipeWireOutput::reportLostLocked(OutputFault fault, const std::string& reason)
{
    if (!m_listener || std::exchange(m_lostReported, true))
        return;
    // Nothing plays any more: the position stays where it was heard last.
    if (m_stream)
        m_feed->lose();
    m_listener->outputLost(fault, reason);
}

// --- lock held ----------------------------------------------------------------------

void PipeWireOutput::setActiveLocked(bool active)
{
    if (!m_stream || m_active == active)
        return;
    m_active = active;
    pw_stream_set_active(m_stream, active);
}

// The block size asked for goes to the stream, without a reopen, while it
// is out of the graph or silent after a drop: under a playing stream a grow
// of the graph's block size leaves a gap (its first cycle carries only the
// block asked for at the old size: 1536 frames from 512 to 2048, PipeWire
// 0.3.65), and a shrink cuts off the block in flight, which process() then
// hands again, but beside stress-ng --cpu 15 the switching rows of the
// contract and conservation tests, whose hint flips every 70 ms, then
// failed 11 of 38 (missed blocks, late cycles), and 0 of 42 without. So a
// play keeps its block size, from entry to entry, until it is dropped. A
// stream never started (prepare) has nothing to lose.
void PipeWireOutput::askLatencyLocked()
{
    if (!m_stream || m_quantum == m_askedQuantum)
        return;
    if (m_active) {
        bool silent = false;
        onDataThread([&] { silent = m_feed->silent(); });
        if (!silent || (m_started && !m_feed->halted()))
            return;
    }
    m_askedQuantum = m_quantum;
    const std::string latency = std::to_string(m_quantum) + "/" + std::to_string(kStreamRate);
    const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, latency.c_str())};
    const spa_dict dict = SPA_DICT_INIT(items, 1);
    pw_stream_update_properties(m_stream, &dict);
}

// While the user may give a command the stream stays in the graph, silent
// or not; otherwise one with nothing left to be heard leaves it. A stream
// being woken (checkStartedLocked) is left to that.
void PipeWireOutput::followPresenceLocked()
{
    if (!m_stream || m_streamFailed || m_rewake != Rewake::None)
        return;
    askLatencyLocked();
    if (m_holdGraph) {
        setActiveLocked(true);
        return;
    }
    if (!m_active)
        return;
    bool stillSilent = false;
    onDataThread([&] { stillSilent = m_feed->silent(); });
    if (stillSilent)
        setActiveLocked(false);
}

void PipeWireOutput::releaseLocked()
{
    if (m_stream) {
        // Its listener goes first, so no callback sees it go; process() runs
        // until pw_stream_destroy returns and reads m_stream meanwhile.
        spa_hook_remove(&m_streamListener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
    }
    for (spa_source** source : {&m_feedEvent, &m_answerTimer}) {
        if (*source)
            pw_loop_destroy_source(m_loop->loop(), *source);
        *source = nullptr;
    }
    m_connection.reset();
    m_active = false;
    m_started = false;
    m_streamFailed = false;
    // The ring went with the stream.
    m_feed->forgetStream();
}

void PipeWireOutput::createStreamLocked(int timeoutMs)
{
    m_askedQuantum = m_quantum;
    const std::string latency = std::to_string(m_quantum) + "/" + std::to_string(kStreamRate);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, kPipeWireMediaRole,
        PW_KEY_APP_NAME, kAppName, PW_KEY_APP_ID, kAppId, PW_KEY_APP_ICON_NAME, kAppIconName,
        PW_KEY_MEDIA_NAME, m_mediaName.c_str(), PW_KEY_NODE_NAME, kAppName, PW_KEY_NODE_LATENCY, latency.c_str(),
        nullptr);
    static const pw_stream_events events = [] {
        pw_stream_events e = kStreamEvents;
        e.state_changed = &PipeWireOutput::onStreamState;
        e.process = &PipeWireOutput::onProcess;
        e.io_changed = &PipeWireOutput::onIoChanged;
        return e;
    }();
    m_stream = pw_stream_new(m_connection->core(), kAppName, props);
    if (!m_stream)
        throw OutputError(OutputFault::Refused, std::string("the sound server refused the stream: ") + std::strerror(errno));
    pw_stream_add_listener(m_stream, &m_streamListener, &events, this);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = kChannels;
    info.rate = kStreamRate;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                                    | PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
    if (pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
        throw OutputError(OutputFault::Refused, "the sound server refused the stream");
    m_active = false;

    const auto deadline = monotonicNs() + int64_t(timeoutMs) * 1000000;
    for (;;) {
        const char* error = nullptr;
        const pw_stream_state state = pw_stream_get_state(m_stream, &error);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
            break;
        if (!m_connection->alive())
            throw OutputError(OutputFault::NoServer, m_connection->error());
        if (state == PW_STREAM_STATE_ERROR || m_streamFailed)
            throw OutputError(OutputFault::Refused, std::string("the sound server refused the stream: ")
                                                        + (error ? error : m_streamError.c_str()));
        if (m_abandoned)
            throw OutputError(OutputFault::NotAnswering, "the sound output was abandoned");
        const int64_t left = (deadline - monotonicNs()) / 1000000;
        if (left <= 0 || !m_loop->waitMs(static_cast<int>(left))) {
            if (monotonicNs() >= deadline)
                throw OutputError(OutputFault::NotAnswering, "the sound server did not set up the stream within "
                                                                  + std::to_string(timeoutMs) + " ms");
        }
    }
}

void PipeWireOutput::ensureStreamLocked(int timeoutMs)
{
    if ((m_connection && !m_connection->alive()) || m_streamFailed)
        releaseLocked();
    if (!m_connection) {
        m_connection = std::make_unique<PipeWireConnection>(*m_loop, timeoutMs, &m_abandoned);
        m_connection->setBrokenHandler([this] { reportLostLocked(OutputFault::NoServer, m_connection->error()); });
        m_connection->setNoSinkHandler([this] { reportLostLocked(OutputFault::NoDevice, kNoSink); });
        m_feedEvent = pw_loop_add_event(m_loop->loop(), &PipeWireOutput::onFeedEvent, this);
    }
    if (!m_stream) {
        try {
            createStreamLocked(timeoutMs);
        } catch (...) {
            releaseLocked();
            throw;
        }
    }
}

// --- the UI thread ------------------------------------------------------------------

bool PipeWireOutput::connect(int timeoutMs)
{
    try {
        if (!m_loop)
            m_loop = std::make_unique<PipeWireThreadLoop>();
        ThreadLoopGuard guard(*m_loop);
        ensureStreamLocked(timeoutMs);
        return true;
    } catch (const OutputError&) {
        return false;
    }
}

void PipeWireOutput::abandon()
{
    m_abandoned = true;
    if (!m_loop)
        return;
    ThreadLoopGuard guard(*m_loop);
    m_loop->signal();
}

void PipeWireOutput::prepare()
{
    try {
        if (!m_loop)
            m_loop = std::make_unique<PipeWireThreadLoop>();
        ThreadLoopGuard guard(*m_loop);
        if (m_listener)
            return;
        ensureStreamLocked(kConnectTimeoutMs);
        followPresenceLocked();
    } catch (const OutputError&) {
        // open() tries again and reports.
    }
}

void PipeWireOutput::setMediaName(const std::string& name)
{
    m_mediaName = name.empty() ? kAppName : name;
    if (!m_loop)
        return;
    ThreadLoopGuard guard(*m_loop);
    if (m_stream) {
        const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_NAME, m_mediaName.c_str())};
        const spa_dict dict = SPA_DICT_INIT(items, 1);
        pw_stream_update_properties(m_stream, &dict);
    }
}

void PipeWireOutput::setInteractive(bool interactive)
{
    const int quantum = interactive ? kInteractiveQuantum : kBackgroundQuantum;
    if (!m_loop) {
        m_holdGraph = interactive;
        if (!m_latencyFixed)
            m_quantum = quantum;
        return;
    }
    ThreadLoopGuard guard(*m_loop);
    m_holdGraph = interactive;
    if (!m_latencyFixed)
        m_quantum = quantum;
    followPresenceLocked();
}

void PipeWireOutput::open(const AudioFormat& format, SampleSource& source, OutputListener& listener)
{
    close();
    if (!playable(format)) {
        throw OutputError(OutputFault::Unplayable, "the sound output cannot play " + std::to_string(format.channels)
                                                    + " channels at " + std::to_string(format.sampleRate) + " Hz");
    }
    std::unique_ptr<FrameConverter> converter;
    try {
        converter = std::make_unique<FrameConverter>(format, kStreamRate);
    } catch (const std::exception& e) {
        throw OutputError(OutputFault::Unplayable, e.what());
    }
    if (!m_loop)
        m_loop = std::make_unique<PipeWireThreadLoop>();
    ThreadLoopGuard guard(*m_loop);
    ensureStreamLocked(kConnectTimeoutMs);
    // A stream is linked to a sink; without one the graph never runs it.
    if (!m_connection->hasSink())
        throw OutputError(OutputFault::NoDevice, kNoSink);
    followPresenceLocked();
    m_listener = &listener;
    m_lostReported = false;
    m_feed->open(source, std::move(converter), listener);
}

void PipeWireOutput::start()
{
    if (!m_loop)
        return;
    ThreadLoopGuard guard(*m_loop);
    if (!m_listener)
        return;
    if (!m_stream || m_streamFailed || !m_connection || !m_connection->alive()) {
        const std::string reason = m_connection && !m_connection->error().empty() ? m_connection->error()
                                                                                   : "the sound server went away";
        reportLostLocked(OutputFault::NoServer, reason);
        throw OutputError(OutputFault::NoServer, reason);
    }
    if (!m_connection->hasSink())
        throw OutputError(OutputFault::NoDevice, kNoSink);
    m_feed->start(m_quantum);
    onDataThread([&] {
        m_lastTicks = -1;
        m_blocksAtStart = m_blocks;
        // The last entry's end was heard before this start came.
        g_missedBlocks.fetch_add(std::exchange(m_starvedBlocks, 0), std::memory_order_relaxed);
    });
    m_rewake = Rewake::None;
    m_started = true;
    setActiveLocked(true);
    // A daemon that does not answer a round trip soon after the start is
    // hung: the output reports it (onAnswerDue) rather than stand at a
    // position that never moves. Nothing waits for the answer.
    m_connection->ping();
    armAnswerTimerLocked(kStartAnswerMs);
}

// Arms the timer `ms` from now, or disarms it with 0.
void PipeWireOutput::armAnswerTimerLocked(int ms)
{
    if (!m_answerTimer && ms <= 0)
        return;
    if (!m_answerTimer)
        m_answerTimer = pw_loop_add_timer(m_loop->loop(), &PipeWireOutput::onAnswerDue, this);
    timespec value{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    timespec none{};
    pw_loop_update_timer(m_loop->loop(), m_answerTimer, ms > 0 ? &value : &none, nullptr, false);
}

void PipeWireOutput::onAnswerDue(void* self, uint64_t)
{
    auto* out = static_cast<PipeWireOutput*>(self);
    if (!out->m_connection || !out->m_connection->alive() || !out->m_stream)
        return;
    if (!out->m_connection->answered()) {
        out->reportLostLocked(OutputFault::NotAnswering, "the sound server did not take the start within "
                                                             + std::to_string(kStartAnswerMs) + " ms");
        return;
    }
    out->checkStartedLocked();
}

// The daemon answered, but has it run the stream since the start? A daemon
// that takes a pause of the stream and the activation after it in one go
// (as after a stall) can leave the stream streaming in a running graph
// that never wakes it, which would stand at its position for good. Paused
// and activated again with time between, it runs; if it still does not,
// the stream is lost, and the next open makes a new one.
// A drop or close in between disarms the timer: a stream paused here stays
// paused, and the next start activates it.
void PipeWireOutput::checkStartedLocked()
{
    if (m_rewake == Rewake::Paused) {
        m_rewake = Rewake::Resumed;
        setActiveLocked(true);
        armAnswerTimerLocked(kStartAnswerMs);
        return;
    }
    uint64_t blocks = m_blocksAtStart;
    onDataThread([&] { blocks = m_blocks; });
    if (blocks != m_blocksAtStart || !m_active) {
        m_rewake = Rewake::None;
        return;
    }
    if (m_rewake == Rewake::None) {
        m_rewake = Rewake::Paused;
        setActiveLocked(false);
        armAnswerTimerLocked(kRewakeMs);
        return;
    }
    m_rewake = Rewake::None;
    m_streamFailed = true;
    m_streamError = "the graph does not run the stream";
    reportLostLocked(OutputFault::Refused, "the sound server does not play the stream");
}

int64_t PipeWireOutput::drop()
{
    if (!m_loop)
        return 0;
    ThreadLoopGuard guard(*m_loop);
    return dropLocked();
}

int64_t PipeWireOutput::dropLocked()
{
    armAnswerTimerLocked(0);
    const int64_t heard = m_feed->drop(aliveLocked());
    onDataThread([&] { m_starvedBlocks = 0; });
    return heard;
}

bool PipeWireOutput::aliveLocked() const
{
    return m_stream && !m_streamFailed && m_connection && m_connection->alive();
}

int64_t PipeWireOutput::playedFrames()
{
    if (!m_loop)
        return 0;
    ThreadLoopGuard guard(*m_loop);
    return m_feed->played(aliveLocked());
}

void PipeWireOutput::close()
{
    if (!m_loop)
        return;
    ThreadLoopGuard guard(*m_loop);
    if (!m_listener)
        return;
    armAnswerTimerLocked(0);
    m_feed->close(aliveLocked());
    m_listener = nullptr;
}

uint64_t PipeWireOutput::missedBlocks()
{
    return g_missedBlocks.load(std::memory_order_relaxed);
}

int64_t PipeWireOutput::longestCallbackNs()
{
    return g_longestCallbackNs.load(std::memory_order_relaxed);
}

std::unique_ptr<AudioOutput> makePipeWireOutput()
{
    return std::make_unique<PipeWireOutput>();
}
