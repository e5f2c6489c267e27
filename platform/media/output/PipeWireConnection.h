#pragma once
// The pieces a PipeWire client is made of, each owning one libpipewire object:
// the thread loop (with a guard for its lock), and the connection (context and
// core) that lives on it. PipeWireOutput builds its stream on them.
//
// Threads (the rule of the whole component is in AudioOutput.h): the thread
// loop's thread runs every pw_* callback except a stream's process; every
// other thread takes the loop's lock (ThreadLoopGuard) for any pw_* call.

#include <pipewire/pipewire.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>

// Calls pw_init() once per process.
void ensurePipeWireInitialised();

class PipeWireThreadLoop {
public:
    // Throws OutputError when the thread cannot be started.
    PipeWireThreadLoop();
    ~PipeWireThreadLoop();
    PipeWireThreadLoop(const PipeWireThreadLoop&) = delete;
    PipeWireThreadLoop& operator=(const PipeWireThreadLoop&) = delete;

    pw_thread_loop* get() const { return m_loop; }
    pw_loop* loop() const { return pw_thread_loop_get_loop(m_loop); }
    bool inThread() const { return pw_thread_loop_in_thread(m_loop); }
    // Lock held: waits until signal() or `timeoutMs`; false on the timeout.
    bool waitMs(int timeoutMs);
    // Lock held: wakes waitMs().
    void signal() { pw_thread_loop_signal(m_loop, false); }

private:
    pw_thread_loop* m_loop = nullptr;
};

// Holds the thread loop's lock for its scope.
class ThreadLoopGuard {
public:
    explicit ThreadLoopGuard(const PipeWireThreadLoop& loop) : m_loop(loop.get()) { pw_thread_loop_lock(m_loop); }
    ~ThreadLoopGuard() { pw_thread_loop_unlock(m_loop); }
    ThreadLoopGuard(const ThreadLoopGuard&) = delete;
    ThreadLoopGuard& operator=(const ThreadLoopGuard&) = delete;

private:
    pw_thread_loop* m_loop;
};

// A context and its core, connected to the daemon. Lock held for every call,
// the constructor and the destructor included.
class PipeWireConnection {
public:
    // Connects and waits (bounded, on the loop, and ended early once
    // `abandoned` is set) until the daemon has answered a round trip. Throws
    // OutputError when it does not answer.
    PipeWireConnection(PipeWireThreadLoop& loop, int timeoutMs, const std::atomic<bool>* abandoned = nullptr);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // Lock held: sends a round trip without waiting for it; answered() tells
    // whether the daemon has answered the last one sent.
    void ping();
    bool answered() const { return m_synced; }

    pw_core* core() const { return m_core; }
    pw_context* context() const { return m_context; }
    // The loop that runs the streams' process callbacks.
    pw_loop* dataLoop() const;
    // False once the daemon has gone away or the core failed; error() says why.
    bool alive() const { return !m_broken.load(); }
    const std::string& error() const { return m_error; }
    // Called on the loop's thread, lock held, when the connection breaks.
    void setBrokenHandler(std::function<void()> handler) { m_onBroken = std::move(handler); }
    // Lock held: whether the daemon has an output device (an Audio/Sink
    // node), as its registry told up to the last round trip and since.
    bool hasSink() const { return !m_sinks.empty(); }
    // Called on the loop's thread, lock held, when the last sink goes.
    void setNoSinkHandler(std::function<void()> handler) { m_onNoSink = std::move(handler); }

private:
    bool roundTrip(int timeoutMs, const std::atomic<bool>* abandoned);
    void releaseRegistry();
    static void onCoreDone(void* self, uint32_t id, int seq);
    static void onCoreError(void* self, uint32_t id, int seq, int res, const char* message);
    static void onGlobal(void* self, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* self, uint32_t id);

    PipeWireThreadLoop& m_loop;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    spa_hook m_coreListener{};
    int m_syncSeq = -1;
    bool m_synced = false;
    std::atomic<bool> m_broken{false};
    std::string m_error;
    std::function<void()> m_onBroken;
    pw_registry* m_registry = nullptr;
    spa_hook m_registryListener{};
    std::set<uint32_t> m_sinks;   // ids of the Audio/Sink nodes
    std::function<void()> m_onNoSink;
};

// True when a PipeWire daemon answers within `timeoutMs` (connects and lets go).
bool pipeWireAnswers(int timeoutMs);
