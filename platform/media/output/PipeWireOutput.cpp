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
// How far ahead of what leaves the queue is kept at least, beyond the block
// that leaves: the end of the source is reported that long (and the graph's
// delay) before its last frame is heard, so the next entry can be opened in
// time and follow it without a gap.
constexpr int kAheadMs = 80;
// Once the queue is down to that, it is refilled by this much more at once:
// the resampler costs less per frame in a few long runs than in one short
// run every cycle (its tables are cold when the data thread wakes).
constexpr int kRefillMs = 80;
constexpr int kFadeFrames = PipeWireOutput::kStreamRate * kFadeMs / 1000;
constexpr int kChannels = FrameConverter::kOutputChannels;
constexpr int64_t kQueueFrames = PipeWireOutput::kStreamRate;        // 1 s
constexpr int64_t kConvertedFrames = 16384;                          // one conversion step's output at most
constexpr int kLogCycles = 64;

std::atomic<uint64_t> g_missedBlocks{0};

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

// Data thread only: what process() works with. Queue frames are counted from
// the stream's creation, as are stream frames (what was handed to the graph,
// the queue's frames and the silence between them).
struct PipeWireOutput::Feed {
    enum class Phase {
        Idle,     // no source, or it was dropped: only what is queued plays
        Ready,    // a source is open, not started
        Playing,  // pulling from the source
        Ending,   // the source is exhausted and all of it is queued
    };

    Feed()
        : queue(static_cast<size_t>(kQueueFrames) * kChannels),
          input(static_cast<size_t>(FrameConverter::kMaxInputFrames) * kMaxChannels),
          converted(static_cast<size_t>(kConvertedFrames) * kChannels) {}

    int64_t queued() const { return queueWrite - queueRead; }

    void push(const float* frames, int64_t n)
    {
        for (int64_t i = 0; i < n;) {
            const int64_t at = (queueWrite + i) % kQueueFrames;
            const int64_t len = std::min(n - i, kQueueFrames - at);
            std::memcpy(&queue[static_cast<size_t>(at) * kChannels], frames + i * kChannels,
                        sizeof(float) * static_cast<size_t>(len) * kChannels);
            i += len;
        }
        queueWrite += n;
    }

    float* frameAt(int64_t queueFrame) { return &queue[static_cast<size_t>(queueFrame % kQueueFrames) * kChannels]; }

    // Once fewer than the next block and kAheadMs are queued, pulls and
    // converts until kRefillMs more are. The end of the source is queued as
    // soon as it has none left, however much is queued ahead of it: its owner
    // may close it then, and a close before the end would drop the tail.
    void fill(int64_t block)
    {
        if (phase != Phase::Playing)
            return;
        const int64_t ahead = block + int64_t(PipeWireOutput::kStreamRate) * kAheadMs / 1000;
        const int64_t target = ahead + int64_t(PipeWireOutput::kStreamRate) * kRefillMs / 1000;
        const int64_t inRate = converter->input().sampleRate;
        const int64_t chunk = std::clamp<int64_t>((kConvertedFrames / 2) * inRate / PipeWireOutput::kStreamRate,
                                                  1, converter->maxInputFrames());
        if (queued() < ahead) {
            while (queued() < target && kQueueFrames - queued() >= kConvertedFrames) {
                const int64_t n = source->pull(input.data(), chunk);
                if (n <= 0)
                    break;
                pulled += n;
                push(converted.data(), converter->convert(input.data(), n, converted.data(), kConvertedFrames));
            }
        }
        if (source->exhausted())
            end();
    }

    // The source has nothing left: queues what the converter still holds and
    // reports the end.
    void end()
    {
        for (int i = 0; i < 64; ++i) {
            const int64_t tail = converter->finish(converted.data(), kConvertedFrames);
            if (tail == 0 || kQueueFrames - queued() < tail)
                break;
            push(converted.data(), tail);
        }
        phase = Phase::Ending;
        afterEnd = true;
        starvedBlocks = 0;
        drainedSerial.store(serial, std::memory_order_release);
        signal = true;
    }

    // The queue frame heard at stream frame `s`, through the cycle log.
    int64_t queueFrameAt(int64_t s) const
    {
        if (logCount == 0)
            return queueRead;
        for (int i = 0; i < logCount; ++i) {
            const Cycle& c = log[static_cast<size_t>((logHead - i + kLogCycles) % kLogCycles)];
            if (c.stream <= s || i == logCount - 1)
                return c.queue + std::clamp<int64_t>(s - c.stream, 0, c.content);
        }
        return queueRead;
    }

    // The stream frame heard now.
    int64_t heardStream() const
    {
        if (timeNs == 0)
            return 0;
        const int64_t since = std::max<int64_t>(0, monotonicNs() - timeNs);
        const int64_t moved = since * PipeWireOutput::kStreamRate / 1000000000;
        return std::max<int64_t>(0, heardAtTime + std::min(moved, lastBlock));
    }

    int64_t heardQueue() const { return queueFrameAt(heardStream()); }

    // Frames of this start's source heard, counting what is already faded or
    // queued to play as heard where `atQueue` says so.
    int64_t playedAt(int64_t atQueue) const
    {
        if (!converter)
            return 0;
        const int64_t out = std::max<int64_t>(0, atQueue - startQueue);
        return std::clamp<int64_t>(converter->toInputFrames(out), 0, pulled);
    }

    std::vector<float> queue;
    int64_t queueRead = 0;
    int64_t queueWrite = 0;
    std::vector<float> input;
    std::vector<float> converted;

    Phase phase = Phase::Idle;
    SampleSource* source = nullptr;
    FrameConverter* converter = nullptr;
    uint64_t serial = 0;
    int64_t startQueue = 0;       // where this start's first frame is queued
    int64_t pulled = 0;           // source frames pulled since the start
    bool frozen = false;          // dropped: the position stays at `frozenAt`
    int64_t frozenAt = 0;

    int64_t handed = 0;           // stream frames handed to the graph
    int64_t timeNs = 0;           // when the graph reported last
    int64_t heardAtTime = 0;      // the stream frame heard then
    int64_t lastBlock = 0;
    int64_t lastTicks = -1;       // the graph's clock at the last cycle that played, or -1
    // Since the source's end was queued (and no drop since): blocks that went
    // out short once the queue had run dry. The next start() counts them as
    // missed, as the next entry should have followed without a gap; after
    // the last entry of all, none follows and they stay uncounted.
    bool afterEnd = false;
    uint64_t starvedBlocks = 0;

    struct Cycle {
        int64_t stream = 0;       // its first stream frame
        int64_t queue = 0;        // the queue frame it began with
        int64_t content = 0;      // queue frames in it (silence follows)
    };
    std::array<Cycle, kLogCycles> log{};
    int logHead = -1;
    int logCount = 0;

    bool signal = false;          // tell the thread loop after this cycle
    bool priorityAsked = false;
    bool idleReported = false;
    std::atomic<uint64_t> drainedSerial{0};
    std::atomic<bool> idle{true}; // nothing left to be heard and nothing to pull
};

namespace {

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    return events;
}();

} // namespace

PipeWireOutput::PipeWireOutput()
    : m_latencyFixed(std::getenv("PIPEWIRE_LATENCY") != nullptr), m_feed(std::make_unique<Feed>())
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
    Feed& f = *out->m_feed;
    // The graph waits for this thread every block: it feeds the daemon
    // (OutputRules.h; PipeWire's own module asks RTKit for a priority on a
    // desktop, a process with CAP_SYS_NICE needs nobody).
    if (!std::exchange(f.priorityAsked, true))
        askFeedPriority(kPipeWireFeedPriority);
    pw_buffer* b = pw_stream_dequeue_buffer(out->m_stream);
    if (!b) {
        if (f.phase == Feed::Phase::Playing)
            g_missedBlocks.fetch_add(1, std::memory_order_relaxed);
        f.lastTicks = -1;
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
        f.heardAtTime = std::max<int64_t>(0, f.handed - delay - queuedFrames);
        f.timeNs = t.now;
    }
    // While it plays, the graph's clock moves on by the last block from one
    // cycle to the next; by two or more, and this stream missed the cycles between.
    const int64_t ticks = timed ? static_cast<int64_t>(t.ticks) : -1;
    if (f.phase == Feed::Phase::Playing && ticks >= 0 && f.lastTicks >= 0) {
        const int64_t expected = f.lastBlock * t.rate.denom / (int64_t(t.rate.num) * kStreamRate);
        const int64_t moved = ticks - f.lastTicks;
        if (expected > 0 && moved > expected + expected / 2)
            g_missedBlocks.fetch_add(static_cast<uint64_t>((moved + expected / 2) / expected - 1),
                                     std::memory_order_relaxed);
    }

    if (f.phase == Feed::Phase::Playing)
        f.fill(frames);

    const int64_t content = std::min(frames, f.queued());
    for (int64_t i = 0; i < content;) {
        const int64_t at = (f.queueRead + i) % kQueueFrames;
        const int64_t len = std::min(content - i, kQueueFrames - at);
        std::memcpy(dst + i * kChannels, f.frameAt(f.queueRead + i), static_cast<size_t>(len * stride));
        i += len;
    }
    std::memset(dst + content * kChannels, 0, static_cast<size_t>((frames - content) * stride));
    // Still playing after the fill, the source is not at its end: a short
    // block is one it fell behind in.
    if (f.phase == Feed::Phase::Playing && content < frames)
        g_missedBlocks.fetch_add(1, std::memory_order_relaxed);
    else if (f.phase != Feed::Phase::Playing && f.afterEnd && content < frames)
        ++f.starvedBlocks;
    f.lastTicks = f.phase == Feed::Phase::Playing ? ticks : -1;

    f.logHead = (f.logHead + 1) % kLogCycles;
    f.logCount = std::min(f.logCount + 1, kLogCycles);
    f.log[static_cast<size_t>(f.logHead)] = {f.handed, f.queueRead, content};
    f.queueRead += content;
    f.handed += frames;
    f.lastBlock = frames;

    d.chunk->offset = 0;
    d.chunk->stride = static_cast<int32_t>(stride);
    d.chunk->size = static_cast<uint32_t>(frames * stride);
    pw_stream_queue_buffer(out->m_stream, b);

    // Nothing more to pull and everything queued has been heard.
    const bool nothingToPull = f.phase == Feed::Phase::Idle || f.phase == Feed::Phase::Ready
        || f.phase == Feed::Phase::Ending;
    const bool silent = nothingToPull && f.queued() == 0 && f.heardQueue() >= f.queueWrite;
    f.idle.store(silent, std::memory_order_release);
    if (silent && !f.idleReported) {
        f.idleReported = true;
        f.signal = true;
    }
    if (std::exchange(f.signal, false))
        pw_loop_signal_event(pw_thread_loop_get_loop(out->m_loop->get()), out->m_feedEvent);
}

// --- the thread loop's thread ------------------------------------------------------

void PipeWireOutput::onFeedEvent(void* self, uint64_t)
{
    auto* out = static_cast<PipeWireOutput*>(self);
    Feed& f = *out->m_feed;
    if (out->m_listener && f.drainedSerial.exchange(0, std::memory_order_acq_rel) == out->m_openSerial)
        out->m_listener->outputDrained();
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
    if (m_stream) {
        Feed& f = *m_feed;
        int64_t played = m_lastPlayed;
        onDataThread([&] {
            if (f.frozen)
                played = f.frozenAt;
            else if (f.phase == Feed::Phase::Playing || f.phase == Feed::Phase::Ending)
                played = std::max(played, f.playedAt(f.heardQueue()));
        });
        m_lastPlayed = played;
    }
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
// is out of the graph or silent after a drop: PipeWire 0.3.65 loses or
// repeats frames at a switch of the graph's block size under a playing
// stream, both ways (a grow lost 1536 of 2048 frames now and then;
// conservation_test's switching row), and the graph takes a new size only
// some cycles later, so not at the end of an entry either, which the next
// one may follow within that time.
void PipeWireOutput::askLatencyLocked()
{
    if (!m_stream || m_quantum == m_askedQuantum)
        return;
    if (m_active) {
        Feed& f = *m_feed;
        bool silent = false;
        onDataThread([&] { silent = f.idle.load() && f.phase != Feed::Phase::Playing && f.frozen; });
        if (!silent)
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
    if (!m_active || !m_feed->idle.load(std::memory_order_acquire))
        return;
    Feed& f = *m_feed;
    bool stillIdle = false;
    onDataThread([&] { stillIdle = f.idle.load() && f.phase != Feed::Phase::Playing; });
    if (stillIdle)
        setActiveLocked(false);
}

void PipeWireOutput::releaseLocked()
{
    if (m_stream) {
        spa_hook_remove(&m_streamListener);
        pw_stream* stream = std::exchange(m_stream, nullptr);
        pw_stream_destroy(stream);
    }
    for (spa_source** source : {&m_feedEvent, &m_answerTimer}) {
        if (*source)
            pw_loop_destroy_source(m_loop->loop(), *source);
        *source = nullptr;
    }
    m_connection.reset();
    m_active = false;
    m_streamFailed = false;
    // The queue went with the stream.
    Feed& f = *m_feed;
    f.queueRead = f.queueWrite = 0;
    f.handed = 0;
    f.timeNs = 0;
    f.heardAtTime = 0;
    f.logCount = 0;
    f.logHead = -1;
    f.startQueue = 0;
    f.idle = true;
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
    m_converter = std::move(converter);
    m_listener = &listener;
    m_lostReported = false;
    m_lastPlayed = 0;
    const uint64_t serial = ++m_openSerial;
    Feed& f = *m_feed;
    onDataThread([&] {
        f.source = &source;
        f.converter = m_converter.get();
        f.serial = serial;
        f.phase = Feed::Phase::Ready;
        f.pulled = 0;
        f.frozen = false;
        f.startQueue = f.queueWrite;
    });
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
    Feed& f = *m_feed;
    onDataThread([&] {
        if (!f.source)
            return;
        if (std::exchange(f.afterEnd, false) && f.starvedBlocks > 0)
            g_missedBlocks.fetch_add(f.starvedBlocks, std::memory_order_relaxed);
        f.starvedBlocks = 0;
        f.phase = Feed::Phase::Playing;
        f.lastTicks = -1;
        f.startQueue = f.queueWrite;
        f.pulled = 0;
        f.frozen = false;
        f.idleReported = false;
        f.idle = false;
        f.drainedSerial = 0;
        // Queue what the source holds now rather than at the next cycle, so
        // that a short entry, and the one after it, is ready before the
        // frames ahead of it have left.
        f.fill(std::max<int64_t>(f.lastBlock, m_quantum));
        if (std::exchange(f.signal, false))
            pw_loop_signal_event(m_loop->loop(), m_feedEvent);
        m_handedAtStart = f.handed;
    });
    m_lastPlayed = 0;
    m_rewake = Rewake::None;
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
    Feed& f = *m_feed;
    int64_t handed = m_handedAtStart;
    onDataThread([&] { handed = f.handed; });
    if (handed != m_handedAtStart || !m_active) {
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
    Feed& f = *m_feed;
    int64_t heard = m_lastPlayed;
    const bool alive = m_stream && !m_streamFailed && m_connection && m_connection->alive();
    onDataThread([&] {
        if (f.frozen) {
            heard = f.frozenAt;
            return;
        }
        if (alive) {
            // The frames that leave next fade out; the rest of the queue goes.
            if (f.phase == Feed::Phase::Playing && f.queued() < kFadeFrames)
                f.fill(kFadeFrames);
            const int64_t fade = std::min<int64_t>(kFadeFrames, f.queued());
            for (int64_t i = 0; i < fade; ++i) {
                const float gain = fadeOutGain(i, fade);
                float* frame = f.frameAt(f.queueRead + i);
                for (int c = 0; c < kChannels; ++c)
                    frame[c] *= gain;
            }
            f.queueWrite = f.queueRead + fade;
            if (f.phase == Feed::Phase::Ending)
                heard = f.pulled;   // the end was already reported: every frame counts as heard
            else if (f.phase == Feed::Phase::Playing)
                heard = std::max(heard, f.playedAt(f.queueWrite));
        }
        if (f.converter)
            f.converter->reset();
        if (f.phase != Feed::Phase::Idle)
            f.phase = f.source ? Feed::Phase::Ready : Feed::Phase::Idle;
        f.frozen = true;
        f.frozenAt = heard;
        f.drainedSerial = 0;
        f.afterEnd = false;
        f.starvedBlocks = 0;
    });
    m_lastPlayed = heard;
    return heard;
}

int64_t PipeWireOutput::playedFrames()
{
    if (!m_loop)
        return 0;
    ThreadLoopGuard guard(*m_loop);
    if (!m_stream || m_streamFailed || !m_connection || !m_connection->alive())
        return m_lastPlayed;
    Feed& f = *m_feed;
    int64_t played = m_lastPlayed;
    onDataThread([&] {
        if (f.frozen)
            played = f.frozenAt;
        else if (f.phase == Feed::Phase::Ending)
            played = f.pulled;
        else if (f.phase == Feed::Phase::Playing)
            played = std::max(played, f.playedAt(f.heardQueue()));
    });
    m_lastPlayed = played;
    return played;
}

void PipeWireOutput::close()
{
    if (!m_loop)
        return;
    ThreadLoopGuard guard(*m_loop);
    if (!m_listener)
        return;
    Feed& f = *m_feed;
    bool playing = false;
    onDataThread([&] { playing = f.phase == Feed::Phase::Playing; });
    if (playing)
        dropLocked();
    onDataThread([&] {
        // An entry whose end was reported plays its queued tail out.
        f.source = nullptr;
        f.converter = nullptr;
        f.phase = Feed::Phase::Idle;
    });
    armAnswerTimerLocked(0);
    m_listener = nullptr;
    m_converter.reset();
}

uint64_t PipeWireOutput::missedBlocks()
{
    return g_missedBlocks.load(std::memory_order_relaxed);
}

std::unique_ptr<AudioOutput> makePipeWireOutput()
{
    return std::make_unique<PipeWireOutput>();
}
