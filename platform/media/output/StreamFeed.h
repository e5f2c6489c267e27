#pragma once
// What lies between an entry's SampleSource and a driver's real-time
// callback: the frames of each entry converted to the stream's one format
// (FrameConverter), kept ready in a ring; the fade at a drop; the silence
// after the last entry; the end report; and the mapping from the frames the
// driver hands over to the frames heard, from the driver's own clock.
//
// Threads
// - Command side (open, start, drop, close, played, lose, forgetStream):
//   the output's command thread, or any thread that holds the driver's own
//   lock; one at a time. Each takes the feed's lock, which the consumer never
//   takes, and may convert (start and drop fill what must be ready at once).
// - The feed's thread: while a source plays, it pulls and converts so that
//   between kAheadMs and kAheadMs + kRefillMs (beyond the last block) are
//   ready, and it reports the end (OutputListener::outputDrained) once the
//   source is exhausted and all of it is in the ring.
// - Consumer side (clock, hand, cut, ready, pulling, ended, becameSilent): the driver's
//   real-time thread only. It copies and reads atomics: no lock, no
//   allocation, no conversion.
// - The ring is single-producer, single-consumer: the feed's thread (or a
//   command under the feed's lock) pushes into m_ring, the consumer pulls
//   from it. A drop cuts the ring and fades its head from inside the
//   Consumer call given at construction, which runs its function where the
//   consumer does not (on the data thread between two cycles) and returns
//   once it ran; the command side calls it only under the feed's lock, so
//   that neither side moves meanwhile. The command side reads the clock the
//   same way.
//
// Positions: ring frames are counted from the stream's creation
// (forgetStream starts them again), as are stream frames (every frame handed
// over, the ring's and the silence between them). played() maps the stream
// frame heard now back to ring frames through a short log of the blocks, and
// ring frames to the source's frames through the entry's converter.

#include "platform/media/format/AudioOutput.h"
#include "platform/media/format/SampleRing.h"
#include "platform/media/output/FrameConverter.h"

#include <array>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class StreamFeed {
public:
    static constexpr int kChannels = FrameConverter::kOutputChannels;
    using Consumer = std::function<void(const std::function<void()>&)>;

    StreamFeed(int rate, Consumer consumer);
    ~StreamFeed();
    StreamFeed(const StreamFeed&) = delete;
    StreamFeed& operator=(const StreamFeed&) = delete;

    int rate() const { return m_rate; }

    // --- command side ---
    // The next entry: frames of `converter`'s input format from `source`;
    // the end is reported to `listener`. Pulls nothing before start().
    void open(SampleSource& source, std::unique_ptr<FrameConverter> converter, OutputListener& listener);
    // Begins pulling (played() restarts at 0) and fills the ring at once for
    // a first block of `block` frames.
    void start(int64_t block);
    // Fades the frames that leave next over kFadeMs and discards the rest of
    // the ring; `alive`: the stream still takes frames (else only the
    // position is frozen). Returns the source frames heard since the start,
    // the faded ones counted.
    int64_t drop(bool alive);
    // drop() if playing; then lets go of the source, the converter and the
    // listener. A tail whose end was reported stays in the ring and plays.
    void close(bool alive);
    // Source frames heard since the start (every one from the end report
    // on); frozen after drop() and where `alive` is false.
    int64_t played(bool alive);
    // A drop came, and no open() or start() since.
    bool halted();
    // The stream is lost: freezes played() at the frame heard last.
    void lose();
    // The stream went away, and its ring and clock with it. Only while no
    // consumer runs.
    void forgetStream();

    // --- consumer side (the driver's real-time thread) ---
    // The driver's clock before a block: `delay` frames handed over are
    // still on their way to the device, at `nowNs` (CLOCK_MONOTONIC).
    void clock(int64_t delay, int64_t nowNs);
    // Copies the next `frames` frames of the ring to dst, silence where it
    // has fewer, and logs the block; returns the ring frames copied.
    int64_t hand(float* dst, int64_t frames);
    // The graph heard only the first `kept` frames of the last block handed
    // over and let the rest go; those ring frames are handed again, first,
    // and the clock counts the block as `kept` frames long. At most a block
    // of kKeptFrames can be taken back.
    void cut(int64_t kept);
    // The size of the last block handed over (0 before the first).
    int64_t lastBlock() const { return m_lastBlock.load(std::memory_order_relaxed); }
    // Frames in the ring, ready to be handed over.
    int64_t ready() const { return m_ring.available(); }
    // A source plays and is not at its end.
    bool pulling() const { return m_pulling.load(std::memory_order_acquire); }
    // The end of an entry is in the ring, and no start or drop came since.
    bool ended() const { return m_ended.load(std::memory_order_acquire); }
    // True once after a start, when nothing is left to pull and every frame
    // of the ring has been heard.
    bool becameSilent();
    // Whether that holds now (also from the Consumer call).
    bool silent() const;

private:
    enum class Phase {
        Idle,     // no source, or it was dropped: only what is in the ring plays
        Ready,    // a source is open, not started
        Playing,  // pulling from the source
        Ending,   // the source is exhausted and all of it is in the ring
    };
    struct Block {
        int64_t stream = 0;       // its first stream frame
        int64_t ring = 0;         // the ring frame it began with
        int64_t content = 0;      // ring frames in it (silence follows)
    };
    static constexpr int kLogBlocks = 64;
    // The ring frames behind m_read that the producer leaves alone, so that
    // cut() can hand them again: the largest block a graph asks for.
    static constexpr int64_t kKeptFrames = 8192;

    void run();
    // Feed's lock held.
    int64_t queued() const { return m_ring.available(); }
    bool fillLocked(int64_t block);
    void endLocked();
    int64_t playedAt(int64_t ring) const;
    int64_t heardRing();   // through the Consumer call
    // Consumer side.
    int64_t ringFrameAt(int64_t stream) const;
    int64_t heardStream() const;

    const int m_rate;
    const Consumer m_consumer;
    SampleRing m_ring;   // converted frames, a second of them
    std::atomic<bool> m_pulling{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_silenceReported{true};
    std::atomic<int64_t> m_lastBlock{0};

    // Feed's lock: everything up to m_thread.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false;
    Phase m_phase = Phase::Idle;
    SampleSource* m_source = nullptr;
    std::unique_ptr<FrameConverter> m_converter;
    OutputListener* m_listener = nullptr;
    bool m_endDue = false;        // the end is to be reported
    int64_t m_startRing = 0;      // where this start's first frame is in the ring
    int64_t m_pulled = 0;         // source frames pulled since the start
    bool m_frozen = false;        // dropped: the position stays at m_frozenAt
    int64_t m_frozenAt = 0;
    int64_t m_lastPlayed = 0;
    std::vector<float> m_input;
    std::vector<float> m_converted;

    // Consumer side (and the Consumer call).
    int64_t m_handed = 0;         // stream frames handed over
    int64_t m_timeNs = 0;         // when the driver's clock reported last
    int64_t m_heardAtTime = 0;    // the stream frame heard then
    std::array<Block, kLogBlocks> m_log{};
    int m_logHead = -1;
    int m_logCount = 0;

    std::thread m_thread;
};
