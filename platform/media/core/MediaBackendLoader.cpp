#include "platform/media/core/MediaBackendLoader.h"

#include "platform/media/format/EMCIDeviceError.h"

#include <dlfcn.h>

MediaBackendLoader::MediaBackendLoader(std::vector<std::string> candidates) : m_candidates(std::move(candidates)) {}

MediaBackendLoader::~MediaBackendLoader()
{
    if (m_thread.joinable())
        m_thread.join();
}

void MediaBackendLoader::start()
{
    std::lock_guard lock(m_mutex);
    if (m_state != State::Idle)
        return;
    m_state = State::Loading;
    m_thread = std::thread([this] { load(); });
}

bool MediaBackendLoader::loaded()
{
    std::lock_guard lock(m_mutex);
    return m_state == State::Done;
}

const MediaBackend& MediaBackendLoader::get()
{
    std::unique_lock lock(m_mutex);
    if (m_state == State::Idle) {
        m_state = State::Loading;
        lock.unlock();
        load();
        lock.lock();
    }
    m_done.wait(lock, [this] { return m_state == State::Done; });
    if (!m_backend)
        throw EMCIDeviceError(m_error);
    return *m_backend;
}

void MediaBackendLoader::load()
{
    const MediaBackend* backend = nullptr;
    std::string error;
    for (const std::string& path : m_candidates) {
        // Every relocation now, on this thread, rather than at the first
        // call into a decoder.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* reason = ::dlerror();
            error = reason ? reason : path;
            continue;
        }
        const auto entry = reinterpret_cast<MediaBackendEntry>(::dlsym(module, PLEJER_MEDIA_BACKEND_ENTRY));
        backend = entry ? entry() : nullptr;
        if (backend)
            break;
        error = path + ": no " PLEJER_MEDIA_BACKEND_ENTRY;
        ::dlclose(module);
    }
    std::lock_guard lock(m_mutex);
    m_backend = backend;
    if (!backend)
        m_error = "The audio module cannot be loaded: " + (error.empty() ? std::string("no module") : error);
    m_state = State::Done;
    m_done.notify_all();
}
