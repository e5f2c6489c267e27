#include "platform/media/output/StreamFeed.h"

#include "platform/media/output/Fade.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

// How far ahead of what leaves the ring is kept at least, beyond the last
// block: the end of the source is reported that long (and the driver's
// delay) before its last frame is heard, so that the next entry can be
// opened in time and follow it without a gap. The feed's thread is an
// ordinary one: this is also how late it may wake on a busy machine.
constexpr int kAheadMs = 100;
// Once the ring is down to that, it is refilled by this much more at once:
// the resampler costs less per frame in a few long runs than in many short.
constexpr int kRefillMs = 80;
// How soon the feed looks again at a source that had nothing to give.
constexpr int kBehindRetryMs = 5;
constexpr int64_t kConvertedFrames = 16384;   // one conversion step's output at most

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

StreamFeed::StreamFeed(int rate, Consumer consumer)
    : m_rate(rate), m_consumer(std::move(consumer)), m_ring(kChannels, rate),
      m_input(static_cast<size_t>(FrameConverter::kMaxInputFrames) * kMaxChannels),
      m_converted(static_cast<size_t>(kConvertedFrames) * kChannels)
{
    m_thread = std::thread([this] { run(); });
}

StreamFeed::~StreamFeed()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// --- the feed's thread ----------------------------------------------------------

void StreamFeed::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        bool behind = false;
        if (m_phase == Phase::Playing)
            behind = !fillLocked(m_lastBlock.load(std::memory_order_relaxed));
        if (std::exchange(m_endDue, false) && m_listener)
            m_listener->outputDrained();
        if (m_phase != Phase::Playing) {
            m_wake.wait(lock);
            continue;
        }
        // Asleep until the ring is down to what must be ready.
        const int64_t low = m_lastBlock.load(std::memory_order_relaxed) + int64_t(m_rate) * kAheadMs / 1000;
        int64_t waitMs = std::max<int64_t>(1, (queued() - low) * 1000 / m_rate);
        if (behind)
            waitMs = std::min<int64_t>(waitMs, kBehindRetryMs);
        m_wake.wait_for(lock, std::chrono::milliseconds(waitMs));
    }
}

// Pulls and converts until the ring holds kAheadMs + kRefillMs beyond a
// block of `block` frames. The end of the source goes in as soon as it has
// none left, however much is ready ahead of it: its owner may close it then,
// and a close before the end would drop the tail. False when the source had
// fewer frames than asked for and is not at its end.
bool StreamFeed::fillLocked(int64_t block)
{
    if (m_phase != Phase::Playing)
        return true;
    const int64_t target = block + int64_t(m_rate) * (kAheadMs + kRefillMs) / 1000;
    const int64_t inRate = m_converter->input().sampleRate;
    const int64_t chunk
        = std::clamp<int64_t>((kConvertedFrames / 2) * inRate / m_rate, 1, m_converter->maxInputFrames());
    bool gave = true;
    while (queued() < target && m_ring.space() - kKeptFrames >= kConvertedFrames) {
        const int64_t n = m_source->pull(m_input.data(), chunk);
        if (n <= 0) {
            gave = false;
            break;
        }
        m_pulled += n;
        m_ring.push(m_converted.data(), m_converter->convert(m_input.data(), n, m_converted.data(), kConvertedFrames));
    }
    if (m_source->exhausted()) {
        endLocked();
        return true;
    }
    return gave;
}

// The source has nothing left: puts in what the converter still holds, and
// the end is reported by the feed's thread.
void StreamFeed::endLocked()
{
    for (int i = 0; i < 64; ++i) {
        const int64_t tail = m_converter->finish(m_converted.data(), kConvertedFrames);
        if (tail == 0 || m_ring.space() - kKeptFrames < tail)
            break;
        m_ring.push(m_converted.data(), tail);
    }
    m_phase = Phase::Ending;
    m_ended.store(true, std::memory_order_release);
    m_pulling.store(false, std::memory_order_release);
    m_endDue = true;
    m_wake.notify_all();
}

// --- the command side -----------------------------------------------------------

void StreamFeed::open(SampleSource& source, std::unique_ptr<FrameConverter> converter, OutputListener& listener)
{
    std::lock_guard lock(m_mutex);
    m_source = &source;
    m_converter = std::move(converter);
    m_listener = &listener;
    m_phase = Phase::Ready;
    m_pulled = 0;
    m_frozen = false;
    m_endDue = false;
    m_lastPlayed = 0;
    m_startRing = m_ring.writeIndex();
}

void StreamFeed::start(int64_t block)
{
    std::lock_guard lock(m_mutex);
    if (!m_source)
        return;
    m_phase = Phase::Playing;
    m_startRing = m_ring.writeIndex();
    m_pulled = 0;
    m_frozen = false;
    m_lastPlayed = 0;
    m_endDue = false;
    m_silenceReported.store(false, std::memory_order_relaxed);
    m_ended.store(false, std::memory_order_release);
    m_pulling.store(true, std::memory_order_release);
    // What the source holds now goes in at once rather than at the feed's
    // next wake, so that a short entry, and the one after it, is ready before
    // the frames ahead of it have left.
    fillLocked(std::max(m_lastBlock.load(std::memory_order_relaxed), block));
    m_wake.notify_all();
}

int64_t StreamFeed::drop(bool alive)
{
    std::lock_guard lock(m_mutex);
    if (m_frozen)
        return m_frozenAt;
    int64_t heard = m_lastPlayed;
    if (alive) {
        const int64_t fadeFrames = int64_t(m_rate) * kFadeMs / 1000;
        if (m_phase == Phase::Playing && queued() < fadeFrames)
            fillLocked(fadeFrames);
        // The frames that leave next fade out; the rest of the ring goes.
        m_consumer([&] {
            const int64_t read = m_ring.readIndex();
            const int64_t fade = std::min(fadeFrames, m_ring.available());
            for (int64_t i = 0; i < fade; ++i) {
                const float gain = fadeOutGain(i, fade);
                float* frame = m_ring.at(read + i);
                for (int c = 0; c < kChannels; ++c)
                    frame[c] *= gain;
            }
            m_ring.cut(read + fade);
        });
        if (m_phase == Phase::Ending)
            heard = m_pulled;   // the end was already reported: every frame counts as heard
        else if (m_phase == Phase::Playing)
            heard = std::max(heard, playedAt(m_ring.writeIndex()));
    }
    if (m_converter)
        m_converter->reset();
    if (m_phase != Phase::Idle)
        m_phase = m_source ? Phase::Ready : Phase::Idle;
    m_pulling.store(false, std::memory_order_release);
    m_ended.store(false, std::memory_order_release);
    m_frozen = true;
    m_frozenAt = heard;
    m_endDue = false;
    m_lastPlayed = heard;
    return heard;
}

void StreamFeed::close(bool alive)
{
    bool playing = false;
    {
        std::lock_guard lock(m_mutex);
        playing = m_phase == Phase::Playing;
    }
    if (playing)
        drop(alive);
    std::lock_guard lock(m_mutex);
    m_source = nullptr;
    m_converter.reset();
    m_listener = nullptr;
    m_phase = Phase::Idle;
    m_pulling.store(false, std::memory_order_release);
    m_endDue = false;
}

int64_t StreamFeed::played(bool alive)
{
    std::lock_guard lock(m_mutex);
    if (!alive)
        return m_lastPlayed;
    if (m_frozen)
        m_lastPlayed = m_frozenAt;
    else if (m_phase == Phase::Ending)
        m_lastPlayed = m_pulled;
    else if (m_phase == Phase::Playing)
        m_lastPlayed = std::max(m_lastPlayed, playedAt(heardRing()));
    return m_lastPlayed;
}

bool StreamFeed::halted()
{
    std::lock_guard lock(m_mutex);
    return m_frozen;
}

void StreamFeed::lose()
{
    std::lock_guard lock(m_mutex);
    if (m_frozen)
        m_lastPlayed = m_frozenAt;
    else if (m_phase == Phase::Playing || m_phase == Phase::Ending)
        m_lastPlayed = std::max(m_lastPlayed, playedAt(heardRing()));
}

void StreamFeed::forgetStream()
{
    std::lock_guard lock(m_mutex);
    m_ring.restart();
    m_startRing = 0;
    m_handed = 0;
    m_timeNs = 0;
    m_heardAtTime = 0;
    m_logCount = 0;
    m_logHead = -1;
    m_silenceReported.store(true, std::memory_order_relaxed);
}

// Source frames of this start heard once the ring has been heard up to
// `ring`.
int64_t StreamFeed::playedAt(int64_t ring) const
{
    if (!m_converter)
        return 0;
    const int64_t out = std::max<int64_t>(0, ring - m_startRing);
    return std::clamp<int64_t>(m_converter->toInputFrames(out), 0, m_pulled);
}

int64_t StreamFeed::heardRing()
{
    int64_t ring = m_ring.readIndex();
    m_consumer([&] { ring = ringFrameAt(heardStream()); });
    return ring;
}

// --- the consumer side ----------------------------------------------------------

void StreamFeed::clock(int64_t delay, int64_t nowNs)
{
    m_heardAtTime = std::max<int64_t>(0, m_handed - delay);
    m_timeNs = nowNs;
}

int64_t StreamFeed::hand(float* dst, int64_t frames)
{
    const int64_t read = m_ring.readIndex();
    const int64_t content = m_ring.pull(dst, frames);
    std::memset(dst + content * kChannels, 0, sizeof(float) * static_cast<size_t>((frames - content) * kChannels));

    m_logHead = (m_logHead + 1) % kLogBlocks;
    m_logCount = std::min(m_logCount + 1, kLogBlocks);
    m_log[static_cast<size_t>(m_logHead)] = {m_handed, read, content};
    m_handed += frames;
    m_lastBlock.store(frames, std::memory_order_relaxed);
    return content;
}

void StreamFeed::cut(int64_t kept)
{
    const int64_t last = m_lastBlock.load(std::memory_order_relaxed);
    if (m_logCount == 0 || kept < 0 || kept >= last || last - kept > kKeptFrames)
        return;
    Block& b = m_log[static_cast<size_t>(m_logHead)];
    const int64_t again = b.content - std::min(b.content, kept);
    b.content -= again;
    m_ring.unread(again);
    m_handed -= last - kept;
    m_lastBlock.store(kept, std::memory_order_relaxed);
}

bool StreamFeed::silent() const
{
    const int64_t write = m_ring.writeIndex();
    return !pulling() && m_ring.readIndex() == write && ringFrameAt(heardStream()) >= write;
}

bool StreamFeed::becameSilent()
{
    return !m_silenceReported.load(std::memory_order_relaxed) && silent()
        && !m_silenceReported.exchange(true, std::memory_order_relaxed);
}

// The ring frame heard at stream frame `s`, through the log of the blocks.
int64_t StreamFeed::ringFrameAt(int64_t s) const
{
    if (m_logCount == 0)
        return m_ring.readIndex();
    for (int i = 0; i < m_logCount; ++i) {
        const Block& b = m_log[static_cast<size_t>((m_logHead - i + kLogBlocks) % kLogBlocks)];
        if (b.stream <= s || i == m_logCount - 1)
            return b.ring + std::clamp<int64_t>(s - b.stream, 0, b.content);
    }
    return m_ring.readIndex();
}

// The stream frame heard now.
int64_t StreamFeed::heardStream() const
{
    if (m_timeNs == 0)
        return 0;
    const int64_t since = std::max<int64_t>(0, monotonicNs() - m_timeNs);
    const int64_t moved = since * m_rate / 1000000000;
    return std::max<int64_t>(0, m_heardAtTime + std::min(moved, m_lastBlock.load(std::memory_order_relaxed)));
}
