#pragma once
// A private X server (testing_support::XServer) and what a user does on it: find windows, click, type, take screenshots,
// through xdotool and ImageMagick's import. Every command is bounded in time.
//
// Constructing it starts the server and waits (bounded) until it answers; the
// destructor ends it. Use from one thread (the test's).

#include "tests/support/Process.h"
#include "tests/support/XServer.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class Desktop {
public:
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // True when Xvfb, xdotool and import are installed.
    static bool installed();
    // False when no server could be started; skipReason() says why.
    bool available() const { return m_server != nullptr; }
    const std::string& skipReason() const { return m_skipReason; }
    // ":N", for DISPLAY.
    const std::string& display() const { return m_display; }

    using Window = unsigned long;
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };

    // The mapped windows that process pid made, oldest first.
    std::vector<Window> visibleWindows(pid_t pid) const;
    // Where the window is on the screen.
    std::optional<Geometry> geometry(Window window) const;
    // The window's title.
    std::optional<std::string> name(Window window) const;
    // Its WM_CLASS as xprop shows it: "instance", "class".
    std::optional<std::string> windowClass(Window window) const;

    // Moves the pointer to (x, y) on the screen and clicks the left button.
    bool click(int x, int y) const;
    // Gives the window the keyboard focus.
    bool focus(Window window) const;
    // Types the text into the window that has the focus.
    bool type(const std::string& text) const;
    // Presses keys, e.g. "Return" or "ctrl+a".
    bool key(const std::string& keys) const;
    // Saves the window's content, or the whole screen for window 0, as PNG.
    bool screenshot(Window window, const std::string& path) const;

private:
    std::optional<std::string> run(const std::vector<std::string>& argv) const;

    std::string m_display;
    std::string m_skipReason;
    std::unique_ptr<testing_support::XServer> m_server;
};
