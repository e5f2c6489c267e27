#include "tests/support/MissedBlocks.h"

#include "platform/media/output/PipeWireOutput.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testing_support {

// A client of the daemon's profiler on a thread loop of its own. The
// profiler reports every cycle of the graph once it ends, with each
// follower's state: one still triggered or awake when its driver's cycle
// ended was late, and the graph went on without its block (the daemon's
// "client too slow"). The driver's own count of xruns comes with it.
struct MissedBlocks::Graph {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_proxy* profiler = nullptr;
    spa_hook registryListener{};
    spa_hook profilerListener{};
    spa_hook coreListener{};
    bool synced = false;               // the daemon answered the first round trip
    int syncSeq = -1;
    int64_t lastCycleNs = 0;           // when the latest cycle reported began (CLOCK_MONOTONIC)

    mutable std::mutex mutex;          // guards what follows
    std::map<std::string, uint64_t> late;
    std::map<uint32_t, int32_t> xrunsAtStart, xruns;   // per driver
    std::map<std::string, Longest> longest;

    static void onProfile(void* data, const spa_pod* pod)
    {
        auto* g = static_cast<Graph*>(data);
        std::lock_guard lock(g->mutex);
        const void* body = SPA_POD_BODY_CONST(pod);
        const uint32_t size = SPA_POD_BODY_SIZE(pod);
        for (auto* o = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, o);
             o = static_cast<const spa_pod*>(spa_pod_next(o))) {
            if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler))
                continue;
            int32_t xrunCount = -1;
            uint32_t driverId = 0;
            int64_t driverPrevSignal = 0;
            spa_fraction cycleLatency{};
            const auto* object = reinterpret_cast<const spa_pod_object*>(o);
            for (const spa_pod_prop* p = spa_pod_prop_first(&object->body);
                 spa_pod_prop_is_inside(&object->body, SPA_POD_BODY_SIZE(object), p); p = spa_pod_prop_next(p)) {
                if (p->key == SPA_PROFILER_info) {
                    int64_t count = 0;
                    float load[3] = {};
                    spa_pod_parse_struct(&p->value, SPA_POD_Long(&count), SPA_POD_Float(&load[0]),
                                         SPA_POD_Float(&load[1]), SPA_POD_Float(&load[2]), SPA_POD_Int(&xrunCount));
                } else if (p->key == SPA_PROFILER_driverBlock) {
                    const char* name = nullptr;
                    int64_t prev = 0, signal = 0, awake = 0, finish = 0;
                    int32_t status = 0;
                    spa_fraction latency{};
                    if (spa_pod_parse_struct(&p->value, SPA_POD_Int(&driverId), SPA_POD_String(&name),
                                             SPA_POD_Long(&prev), SPA_POD_Long(&signal), SPA_POD_Long(&awake),
                                             SPA_POD_Long(&finish), SPA_POD_Int(&status), SPA_POD_Fraction(&latency))
                        >= 0) {
                        driverPrevSignal = prev;
                        cycleLatency = latency;
                        g->lastCycleNs = std::max(g->lastCycleNs, signal);
                    }
                } else if (p->key == SPA_PROFILER_followerBlock) {
                    int32_t id = 0, status = 0;
                    const char* name = nullptr;
                    int64_t driverSignal = 0, signal = 0, awake = 0, finish = 0;
                    spa_fraction latency{};
                    if (spa_pod_parse_struct(&p->value, SPA_POD_Int(&id), SPA_POD_String(&name),
                                             SPA_POD_Long(&driverSignal), SPA_POD_Long(&signal), SPA_POD_Long(&awake),
                                             SPA_POD_Long(&finish), SPA_POD_Int(&status), SPA_POD_Fraction(&latency))
                        < 0)
                        continue;
                    // Triggered (1) or awake (2), by this cycle or the one
                    // before: not a node left over from long ago.
                    if ((status == 1 || status == 2) && signal >= driverPrevSignal && signal > 0)
                        ++g->late[name ? name : "?"];
                    if (status == 3 && awake > 0 && finish > awake) {
                        Longest& l = g->longest[name ? name : "?"];
                        if (finish - awake > l.ns)
                            l = cycleLatency.denom ? Longest{finish - awake, int(cycleLatency.num), int(cycleLatency.denom)}
                                                   : Longest{finish - awake, int(latency.num), int(latency.denom)};
                    }
                }
            }
            if (xrunCount >= 0) {
                g->xrunsAtStart.try_emplace(driverId, xrunCount);
                g->xruns[driverId] = xrunCount;
            }
        }
    }

    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict*)
    {
        auto* g = static_cast<Graph*>(data);
        if (g->profiler || std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0)
            return;
        g->profiler = static_cast<pw_proxy*>(pw_registry_bind(g->registry, id, PW_TYPE_INTERFACE_Profiler,
                                                              PW_VERSION_PROFILER, 0));
        if (!g->profiler)
            return;
        static const pw_profiler_events events = {PW_VERSION_PROFILER_EVENTS, &Graph::onProfile};
        pw_proxy_add_object_listener(g->profiler, &g->profilerListener, &events, g);
    }

    static void onDone(void* data, uint32_t id, int seq)
    {
        auto* g = static_cast<Graph*>(data);
        if (id == PW_ID_CORE && seq == g->syncSeq) {
            std::lock_guard lock(g->mutex);
            g->synced = true;
        }
    }

    bool start()
    {
        pw_init(nullptr, nullptr);
        if (!std::getenv("PIPEWIRE_RUNTIME_DIR"))
            return false;
        loop = pw_thread_loop_new("missed-blocks", nullptr);
        if (!loop)
            return false;
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        if (!context)
            return false;
        // The profiler's side of the protocol.
        pw_context_load_module(context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
        if (pw_thread_loop_start(loop) < 0)
            return false;
        pw_thread_loop_lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        if (core) {
            registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
            static const pw_registry_events events = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = &Graph::onGlobal;
                return e;
            }();
            if (registry)
                pw_registry_add_listener(registry, &registryListener, &events, this);
            static const pw_core_events coreEvents = [] {
                pw_core_events e{};
                e.version = PW_VERSION_CORE_EVENTS;
                e.done = &Graph::onDone;
                return e;
            }();
            pw_core_add_listener(core, &coreListener, &coreEvents, this);
            syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
        }
        pw_thread_loop_unlock(loop);
        if (!registry)
            return false;
        // The registry's globals, the profiler's among them, come before
        // the answer to the round trip; its bind is served before any report.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (synced)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pw_thread_loop_lock(loop);
        const bool bound = profiler != nullptr;
        if (bound) {
            // A second round trip: the bind has been served once it is answered.
            std::lock_guard lock(mutex);
            synced = false;
            syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
        }
        pw_thread_loop_unlock(loop);
        while (bound && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (synced)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Waits (up to 2.5 s) for the report of a cycle that began after now:
    // the daemon sends its reports once a second.
    void catchUp()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (lastCycleNs >= now)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~Graph()
    {
        if (loop)
            pw_thread_loop_stop(loop);
        if (profiler)
            pw_proxy_destroy(profiler);
        if (registry)
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        if (core)
            pw_core_disconnect(core);
        if (context)
            pw_context_destroy(context);
        if (loop)
            pw_thread_loop_destroy(loop);
    }
};

namespace {

std::mutex g_liveMutex;
std::vector<MissedBlocks*> g_live;

} // namespace

MissedBlocks::MissedBlocks() : m_outputAtStart(PipeWireOutput::missedBlocks())
{
    watchGraph();
    std::lock_guard lock(g_liveMutex);
    g_live.push_back(this);
}

MissedBlocks::~MissedBlocks()
{
    std::lock_guard lock(g_liveMutex);
    std::erase(g_live, this);
}

void MissedBlocks::watchGraph()
{
    auto graph = std::make_unique<Graph>();
    if (!graph->start())
        return;
    std::lock_guard lock(m_mutex);
    m_graphs.push_back(std::move(graph));
}

void MissedBlocks::graphRestarted()
{
    std::lock_guard lock(g_liveMutex);
    for (MissedBlocks* m : g_live)
        m->watchGraph();
}

bool MissedBlocks::watchingGraph() const
{
    std::lock_guard lock(m_mutex);
    return !m_graphs.empty();
}

void MissedBlocks::catchUp() const
{
    std::lock_guard lock(m_mutex);
    for (const auto& g : m_graphs)
        g->catchUp();
}

std::map<std::string, uint64_t> MissedBlocks::lateCycles() const
{
    std::map<std::string, uint64_t> late;
    std::lock_guard lock(m_mutex);
    for (const auto& g : m_graphs) {
        std::lock_guard graphLock(g->mutex);
        for (const auto& [name, cycles] : g->late)
            late[name] += cycles;
    }
    return late;
}

std::map<std::string, MissedBlocks::Longest> MissedBlocks::longestProcess() const
{
    std::map<std::string, Longest> longest;
    std::lock_guard lock(m_mutex);
    for (const auto& g : m_graphs) {
        std::lock_guard graphLock(g->mutex);
        for (const auto& [name, l] : g->longest)
            if (l.ns > longest[name].ns)
                longest[name] = l;
    }
    return longest;
}

int64_t MissedBlocks::graphXruns() const
{
    int64_t xruns = 0;
    std::lock_guard lock(m_mutex);
    for (const auto& g : m_graphs) {
        std::lock_guard graphLock(g->mutex);
        for (const auto& [driver, count] : g->xruns)
            xruns += count - g->xrunsAtStart[driver];
    }
    return xruns;
}

bool MissedBlocks::any() const
{
    catchUp();
    return PipeWireOutput::missedBlocks() != m_outputAtStart || graphXruns() != 0 || !lateCycles().empty();
}

std::string MissedBlocks::evidence() const
{
    std::string s = "the native output counted " + std::to_string(PipeWireOutput::missedBlocks() - m_outputAtStart)
        + " missed blocks";
    if (!watchingGraph())
        return s + ", the graph was not watched";
    s += ", the graph " + std::to_string(graphXruns()) + " xruns";
    const auto late = lateCycles();
    if (late.empty())
        return s + " and no late node";
    for (const auto& [name, cycles] : late)
        s += ", " + std::to_string(cycles) + " late cycles of " + name;
    return s;
}

}
