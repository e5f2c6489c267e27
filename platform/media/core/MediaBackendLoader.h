#pragma once
// Loads the media module (MediaBackend.h) with dlopen: on a thread of its own
// after start(), or on the caller's thread when get() comes first. The
// module stays loaded for the life of the process.

#include "platform/media/format/MediaBackend.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MediaBackendLoader {
public:
    // `candidates`: the module's paths, tried in order.
    explicit MediaBackendLoader(std::vector<std::string> candidates);
    // Waits for a load under way.
    ~MediaBackendLoader();
    MediaBackendLoader(const MediaBackendLoader&) = delete;
    MediaBackendLoader& operator=(const MediaBackendLoader&) = delete;

    // Any thread. Starts loading in the background; nothing when a load has
    // started or is done.
    void start();
    // Any thread. The table, once loaded: waits for the load under way, or
    // loads now. Throws EMCIDeviceError, with the loader's reason, when no
    // candidate loads; every later call throws the same.
    const MediaBackend& get();
    // Any thread, never waits: whether get() returns (or throws) at once.
    bool loaded();

private:
    enum class State { Idle, Loading, Done };
    void load();

    const std::vector<std::string> m_candidates;
    std::mutex m_mutex;
    std::condition_variable m_done;
    State m_state = State::Idle;
    const MediaBackend* m_backend = nullptr;
    std::string m_error;
    std::thread m_thread;
};
