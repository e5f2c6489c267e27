#include "platform/media/output/PipeWireConnection.h"
#include "platform/media/format/AudioOutput.h"
#include "platform/media/output/OutputRules.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

void ensurePipeWireInitialised()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

PipeWireThreadLoop::PipeWireThreadLoop()
{
    ensurePipeWireInitialised();
    m_loop = pw_thread_loop_new("plejer-pw", nullptr);
    if (!m_loop || pw_thread_loop_start(m_loop) < 0) {
        if (m_loop)
            pw_thread_loop_destroy(m_loop);
        m_loop = nullptr;
        throw OutputError(OutputFault::Refused, "cannot start the sound output's thread");
    }
}

PipeWireThreadLoop::~PipeWireThreadLoop()
{
    pw_thread_loop_stop(m_loop);
    pw_thread_loop_destroy(m_loop);
}

bool PipeWireThreadLoop::waitMs(int timeoutMs)
{
    if (timeoutMs <= 0)
        return false;
    timespec abstime{};
    pw_thread_loop_get_time(m_loop, &abstime, static_cast<int64_t>(timeoutMs) * SPA_NSEC_PER_MSEC);
    return pw_thread_loop_timed_wait_full(m_loop, &abstime) == 0;
}

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    return events;
}();

} // namespace

PipeWireConnection::PipeWireConnection(PipeWireThreadLoop& loop, int timeoutMs, const std::atomic<bool>* abandoned)
    : m_loop(loop)
{
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, kAppName, PW_KEY_APP_ID, kAppId,
                                             PW_KEY_APP_ICON_NAME, kAppIconName, nullptr);
    m_context = pw_context_new(loop.loop(), props, 0);
    if (!m_context)
        throw OutputError(OutputFault::Refused, std::string("cannot create a sound server connection: ") + std::strerror(errno));
    // The daemon's socket is found as every PipeWire client finds it
    // (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR).
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (!m_core) {
        const std::string reason = std::strerror(errno);
        pw_context_destroy(m_context);
        throw OutputError(OutputFault::NoServer, "no sound server: " + reason);
    }
    static const pw_core_events events = [] {
        pw_core_events e = kCoreEvents;
        e.done = &PipeWireConnection::onCoreDone;
        e.error = &PipeWireConnection::onCoreError;
        return e;
    }();
    pw_core_add_listener(m_core, &m_coreListener, &events, this);
    // The registry lists every global before the round trip below is answered.
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PipeWireConnection::onGlobal;
        e.global_remove = &PipeWireConnection::onGlobalRemove;
        return e;
    }();
    m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
    if (m_registry)
        pw_registry_add_listener(m_registry, &m_registryListener, &registryEvents, this);
    // A daemon that accepted the socket but does not run (stopped, hung)
    // never answers the round trip.
    if (!roundTrip(timeoutMs, abandoned)) {
        const std::string reason = alive() ? "it did not answer within " + std::to_string(timeoutMs / 1000.0).substr(0, 3) + " s"
                                           : m_error;
        releaseRegistry();
        spa_hook_remove(&m_coreListener);
        pw_core_disconnect(m_core);
        pw_context_destroy(m_context);
        throw OutputError(alive() ? OutputFault::NotAnswering : OutputFault::NoServer, "no sound server: " + reason);
    }
}

void PipeWireConnection::ping()
{
    m_synced = false;
    m_syncSeq = pw_core_sync(m_core, PW_ID_CORE, 0);
}

bool PipeWireConnection::roundTrip(int timeoutMs, const std::atomic<bool>* abandoned)
{
    ping();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_synced && alive() && !(abandoned && abandoned->load())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !m_loop.waitMs(static_cast<int>(left.count())))
            break;
    }
    return m_synced;
}

PipeWireConnection::~PipeWireConnection()
{
    releaseRegistry();
    spa_hook_remove(&m_coreListener);
    pw_core_disconnect(m_core);
    pw_context_destroy(m_context);
}

void PipeWireConnection::releaseRegistry()
{
    if (!m_registry)
        return;
    spa_hook_remove(&m_registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_registry));
    m_registry = nullptr;
}

void PipeWireConnection::onGlobal(void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
{
    if (!type || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props)
        return;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (mediaClass && std::strcmp(mediaClass, "Audio/Sink") == 0)
        static_cast<PipeWireConnection*>(self)->m_sinks.insert(id);
}

void PipeWireConnection::onGlobalRemove(void* self, uint32_t id)
{
    auto* c = static_cast<PipeWireConnection*>(self);
    if (c->m_sinks.erase(id) && c->m_sinks.empty() && c->m_onNoSink)
        c->m_onNoSink();
}

pw_loop* PipeWireConnection::dataLoop() const
{
    return pw_data_loop_get_loop(pw_context_get_data_loop(m_context));
}

void PipeWireConnection::onCoreDone(void* self, uint32_t id, int seq)
{
    auto* c = static_cast<PipeWireConnection*>(self);
    if (id == PW_ID_CORE && seq == c->m_syncSeq) {
        c->m_synced = true;
        c->m_loop.signal();
    }
}

void PipeWireConnection::onCoreError(void* self, uint32_t id, int /*seq*/, int res, const char* message)
{
    auto* c = static_cast<PipeWireConnection*>(self);
    // Errors about other objects (a stream refused) reach their own listeners.
    if (id != PW_ID_CORE)
        return;
    if (c->m_broken.exchange(true))
        return;
    c->m_error = res == -EPIPE ? std::string("the sound server went away")
                               : std::string("the sound server failed: ") + (message ? message : std::strerror(-res));
    c->m_loop.signal();
    if (c->m_onBroken)
        c->m_onBroken();
}

bool pipeWireAnswers(int timeoutMs)
{
    try {
        PipeWireThreadLoop loop;
        ThreadLoopGuard guard(loop);
        PipeWireConnection connection(loop, timeoutMs);
        return connection.alive();
    } catch (const OutputError&) {
        return false;
    }
}
