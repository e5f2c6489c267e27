#pragma once
// AudioOutput over PipeWire's native API: one pw_stream, kept from entry to
// entry, at a fixed format (stereo float at kStreamRate). Every entry is
// converted to it on its way in (StreamFeed, FrameConverter), so a change of
// rate or channel count between entries needs no new stream and leaves no
// gap: the next entry's first frame follows the last one's in the same ring.
//
// The stream pulls: its process callback (on PipeWire's data thread) copies
// the next block from the StreamFeed's ring and does nothing else with it;
// the feed converts, pads, reports the end and maps positions on its own
// thread. Pause, Stop and Next fade the ring's head (between two cycles), in the next block that leaves, and discard the
// rest: nothing already handed to the server is ever rewritten. The block
// size the graph runs at is what the stream asks for (node.latency); see
// bench/RESULTS.md for what it costs.
//
// The block size follows the user (setInteractive): kInteractiveQuantum
// while a command may come, and then a silent stream stays in the graph so
// that the next start is heard at the next block; kBackgroundQuantum
// otherwise, and a silent stream leaves the graph. A new node.latency goes
// to the stream without a reopen (pw_stream_update_properties), but only
// while it is out of the graph or silent after a drop (askLatencyLocked): a
// play keeps its block size, from entry to entry, until it is dropped. What a
// shrink of the graph's block size under a playing stream (another client
// leaving, this stream joining a graph that ran at a larger size) cuts off
// the block in flight, process() hands again (StreamFeed::cut).
// Before any hint the stream asks for kDefaultQuantum and leaves the graph
// when silent. PIPEWIRE_LATENCY, where set, fixes the block size instead.
//
// Threads (the component's rule is in AudioOutput.h; here is how this
// output keeps it):
// - The command thread calls prepare, open, start, drop and close; any thread may
//   call playedFrames and abandon. Each takes the thread loop's lock
//   (ThreadLoopGuard) for every pw_* call and every call into the feed, and
//   waits on the server only in open (bounded, ended by abandon).
// - The thread loop's thread runs libpipewire's callbacks (stream and core
//   state) and reports a lost stream to the listener; the feed's thread
//   reports the end.
// - PipeWire's data thread runs process(): the feed's consumer side and
//   the members marked below, nothing that waits. The other threads reach
//   that state with pw_loop_invoke on the data loop, which runs a function
//   between two cycles and returns once it ran. process() tells the thread
//   loop that everything was heard through a loop event, never by locking.
//
// Positions: the heard frame comes from pw_stream_get_time_n (the frames
// handed out minus the delay to the device), not from what was written; the
// feed maps it back to the source's frames (StreamFeed.h).

#include "platform/media/format/AudioOutput.h"
#include "platform/media/output/StreamFeed.h"
#include "platform/media/output/PipeWireConnection.h"
#include "platform/media/output/OutputRules.h"

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class PipeWireOutput final : public AudioOutput {
public:
    static constexpr int kStreamRate = 48000;
    static constexpr int kDefaultQuantum = 512;
    static constexpr int kInteractiveQuantum = 512;
    static constexpr int kBackgroundQuantum = 2048;   // pw-play's

    PipeWireOutput();
    ~PipeWireOutput() override;
    PipeWireOutput(const PipeWireOutput&) = delete;
    PipeWireOutput& operator=(const PipeWireOutput&) = delete;

    void open(const AudioFormat& format, SampleSource& source, OutputListener& listener) override;
    void start() override;
    int64_t drop() override;
    int64_t playedFrames() override;
    void close() override;
    void abandon() override;
    void setMediaName(const std::string& name) override;
    void setInteractive(bool interactive) override;
    // Connects and makes the stream ahead of the first open (which then
    // finds it set up and linked): in the graph, silent, while the hint is
    // on, out of it otherwise, as after a close.
    void prepare() override;

    // The block size the stream asks the graph for, in frames at kStreamRate;
    // takes effect with the next new stream or hint.
    void setQuantum(int frames) { m_quantum = frames; }

    // Blocks that the graph took from a stream of this process while it
    // played and that missed frames the output should have given: its data
    // thread ran late and the graph's clock moved on by a cycle or more
    // without it, it had no buffer to fill, the source had fallen behind
    // and the block went out short (silence in its tail), or an entry's end
    // had been heard before the next entry's start came. Counted by the
    // data thread since the process started, over every PipeWireOutput; any
    // thread may read it. What the output itself drops or silences on
    // purpose (a drop, the silence after the last entry) is not counted.
    static uint64_t missedBlocks();
    // The longest run of the process callback that began while a source
    // played, in ns of the monotonic clock, over every PipeWireOutput since
    // the process started; any thread may read it.
    static int64_t longestCallbackNs();

    // Connects and sets up the stream, waiting at most about `timeoutMs`,
    // without opening anything: false when the daemon does not answer or
    // refuses the stream.
    bool connect(int timeoutMs);

private:
    static void onProcess(void* self);
    static void onIoChanged(void* self, uint32_t id, void* area, uint32_t size);
    static void onStreamState(void* self, pw_stream_state old, pw_stream_state state, const char* error);
    static void onFeedEvent(void* self, uint64_t count);
    static int runCommand(spa_loop* loop, bool async, uint32_t seq, const void* data, size_t size, void* self);
    static void onAnswerDue(void* self, uint64_t expirations);

    // Lock held.
    void ensureStreamLocked(int timeoutMs);
    void createStreamLocked(int timeoutMs);
    void releaseLocked();
    void reportLostLocked(OutputFault fault, const std::string& reason);
    void setActiveLocked(bool active);
    void askLatencyLocked();
    void followPresenceLocked();
    void armAnswerTimerLocked(int ms);
    void checkStartedLocked();
    int64_t dropLocked();
    bool aliveLocked() const;
    template <class F> void onDataThread(F&& f);

    // Both guarded by the thread loop's lock once there is a loop.
    int m_quantum = kDefaultQuantum;
    bool m_holdGraph = false;     // a silent stream stays in the graph
    int m_askedQuantum = 0;       // what the stream asks for now
    const bool m_latencyFixed;    // PIPEWIRE_LATENCY chose the block size
    std::atomic<bool> m_abandoned{false};
    std::string m_mediaName = kAppName;

    std::unique_ptr<PipeWireThreadLoop> m_loop;
    // Everything below is guarded by the thread loop's lock.
    std::unique_ptr<PipeWireConnection> m_connection;
    pw_stream* m_stream = nullptr;
    spa_hook m_streamListener{};
    spa_source* m_feedEvent = nullptr;
    spa_source* m_answerTimer = nullptr;   // a start the daemon must have answered by then
    bool m_active = false;
    bool m_started = false;   // start() came since the stream was made
    // A started stream that the graph never ran is woken once: paused, then
    // active again (checkStartedLocked).
    enum class Rewake { None, Paused, Resumed } m_rewake = Rewake::None;
    uint64_t m_blocksAtStart = 0;
    bool m_streamFailed = false;
    std::string m_streamError;

    OutputListener* m_listener = nullptr;
    bool m_lostReported = false;

    // Data thread only (or through onDataThread).
    bool m_priorityAsked = false;
    int64_t m_lastTicks = -1;     // the graph's clock at the last cycle that played, or -1
    int64_t m_prevTicks = -1;     // the graph's clock at the last cycle, or -1
    int64_t m_prevCycle = 0;      // that cycle's length at kStreamRate, or 0
    // The graph's position (its cycle's length), set by the stream's
    // io_changed, read by process().
    std::atomic<const spa_io_position*> m_position{nullptr};
    uint64_t m_blocks = 0;        // blocks handed to the graph
    // Since an entry's end went into the ring (and no drop since): blocks
    // that went out short once the ring had run dry. The next start() counts
    // them as missed, as the next entry should have followed without a gap;
    // after the last entry of all, none follows and they stay uncounted.
    uint64_t m_starvedBlocks = 0;

    // Last: its thread ends before anything it reaches goes.
    std::unique_ptr<StreamFeed> m_feed;
};

// The output that plays through PipeWire's native API.
std::unique_ptr<AudioOutput> makePipeWireOutput();
