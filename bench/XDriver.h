#pragma once
// Drives a window under the benchmark's Xvfb as a user would: XTest pointer
// clicks and key strokes, and the window facts the benchmark waits for. No
// window manager runs, so a top-level window sits where its program put it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;
typedef unsigned long XWindow;

namespace bench {

class XDriver {
public:
    explicit XDriver(const std::string& display);
    ~XDriver();
    XDriver(const XDriver&) = delete;
    XDriver& operator=(const XDriver&) = delete;

    // The top-level window that has the input focus, 0 if none.
    XWindow focusedTopLevel();
    // The _NET_WM_PID of a window, -1 if unset.
    long windowPid(XWindow w);
    // A mapped top-level window of the process other than `except`, larger
    // than Qt's helper windows; 0 if none.
    XWindow viewableTopLevel(long pid, XWindow except);
    // Gives the window the input focus, as a window manager would; 0 gives
    // it to no window.
    void focus(XWindow w);
    // Moves the pointer to root (x, y).
    void movePointer(int x, int y);
    // True while the window exists and is mapped.
    bool viewable(XWindow w);
    // Root coordinates of the window's origin.
    bool origin(XWindow w, int& x, int& y);
    // True when the root pixel at (x, y) is light (drawn by a program: the
    // bare Xvfb root is black).
    bool lightPixel(int x, int y);

    // Moves the pointer to root (x, y) and clicks button 1; returns the
    // CLOCK_MONOTONIC time at which the release went out to the server.
    double click(int x, int y);
    // Types text (letters, digits and . / - _) and presses Return.
    void typeLine(const std::string& text);
    void pressReturn();

    Display* display() const { return m_display; }

private:
    void key(unsigned keysym);
    Display* m_display = nullptr;
};

// Measures how long a window's UI thread leaves the window manager's ping
// (_NET_WM_PING) unanswered: a ping goes out every `intervalMs`; Qt answers
// from its event loop.
class Pinger {
public:
    Pinger(const std::string& display, XWindow window, int intervalMs = 5);
    ~Pinger();
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;
    // The longest time a ping sent between t0 and t1 waited for its answer
    // (a ping still unanswered counts until now), s.
    double longestWait(double t0, double t1);
    // How many pings got answers.
    int answered();

private:
    void run();
    Display* m_display = nullptr;
    XWindow m_window;
    int m_intervalMs;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<double> m_sent;       // by sequence number
    std::vector<double> m_answered;   // 0 while unanswered
    std::thread m_thread;
};

}
