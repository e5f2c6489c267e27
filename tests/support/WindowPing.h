#pragma once
// How long a window's UI thread leaves the window manager's ping
// (_NET_WM_PING) unanswered, on a private X server: a ping goes out every
// `intervalMs` from a thread of its own; Qt answers from its event loop, so a
// ping waits as long as the event loop stands still.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace testing_support {

class WindowPing {
public:
    // False from connected() when the display cannot be reached.
    WindowPing(const std::string& display, uint32_t window, int intervalMs = 5);
    ~WindowPing();
    WindowPing(const WindowPing&) = delete;
    WindowPing& operator=(const WindowPing&) = delete;

    bool connected() const { return m_connection != nullptr; }
    // Starts a new period: what follows counts only pings sent from now on.
    void restart();
    // The longest a ping sent in this period waited for its answer (one
    // still unanswered counts until now), in ms.
    double longestWaitMs();
    // How many pings of this period were answered.
    int answered();

private:
    void run();

    xcb_connection_t* m_connection = nullptr;
    uint32_t m_window;
    int m_intervalMs;
    uint32_t m_protocols = 0;
    uint32_t m_ping = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    uint32_t m_first = 0;             // the first ping of the period
    std::vector<int64_t> m_sent;      // ns, by sequence number
    std::vector<int64_t> m_answered;  // ns, 0 while unanswered
    std::thread m_thread;
};

}
