/*
 * Operates a private X display by running command-line tools. Each operation builds an argument
 * list, passes it to run(), which points DISPLAY at the private server, and then parses the output
 * or reports only whether the command succeeded. The constructor probes the server before it
 * stores it in m_server, so an available desktop has answered at least one command. Window ids
 * come from visibleWindows() and are handed back to the other calls.
 */
#include "tests/e2e/Desktop.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using testing_support::findExecutable;

namespace {


// One xdotool or import call; a stuck one is killed after this long.
constexpr int kCommandMs = 10000;

// Writes a window id in hexadecimal: 4194307 becomes 0x400003.
std::string hex(Desktop::Window window)
{
    std::ostringstream s;
    s << "0x" << std::hex << window;
    return s.str();
}

} // namespace

bool Desktop::installed()
{
    return testing_support::XServer::installed() && !findExecutable("xdotool").empty()
        && !findExecutable("import").empty();
}

Desktop::Desktop()
{
    if (!installed()) {
        m_skipReason = "Xvfb, xdotool or import (ImageMagick) is not installed";
        return;
    }
    // Held locally until the probe has passed; an early return destroys it and leaves m_server
    // null.
    auto server = std::make_unique<testing_support::XServer>();
    if (!server->available()) {
        m_skipReason = server->failure();
        return;
    }
    // Must be set before the probe, because run() builds DISPLAY from it.
    m_display = server->display();
    if (!run({"xdotool", "getdisplaygeometry"})) {
        m_skipReason = "Xvfb on " + m_display + " does not answer xdotool";
        m_display.clear();
        return;
    }
    m_server = std::move(server);
}

Desktop::~Desktop() = default;

std::optional<std::string> Desktop::run(const std::vector<std::string>& argv) const
{
    return testing_support::commandOutput(argv, kCommandMs, {"DISPLAY=" + m_display});
}

std::vector<Desktop::Window> Desktop::visibleWindows(pid_t pid) const
{
    std::vector<Window> windows;
    // xdotool fails when it finds none.
    std::istringstream out(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).value_or(""));
    // Reads one decimal id per line. A failed command gives an empty list, the same as no windows.
    for (Window w; out >> w;)
        windows.push_back(w);
    return windows;
}

std::optional<Desktop::Geometry> Desktop::geometry(Window window) const
{
    const std::optional<std::string> out = run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
    if (!out)
        return std::nullopt;
    // Lines "X=192", "Y=122", "WIDTH=279", "HEIGHT=487".
    Geometry g;
    // Counts the fields because 0 is a valid value for a position. Other lines of the output, such
    // as SCREEN, match no key.
    int found = 0;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        for (auto [name, field] : {std::pair{"X", &g.x}, {"Y", &g.y}, {"WIDTH", &g.width}, {"HEIGHT", &g.height}})
            if (key == name) {
                *field = value;
                ++found;
            }
    }
    if (found != 4)
        return std::nullopt;
    return g;
}

std::optional<std::string> Desktop::name(Window window) const
{
    std::optional<std::string> out = run({"xdotool", "getwindowname", std::to_string(window)});
    if (out && !out->empty() && out->back() == '\n')
        out->pop_back();
    return out;
}

std::optional<std::string> Desktop::windowClass(Window window) const
{
    std::optional<std::string> out = run({"xprop", "-id", std::to_string(window), "WM_CLASS"});
    if (!out)
        return out;
    // A window without the property gives a line with no " = " in it, hence no value.
    const size_t eq = out->find(" = ");
    if (eq == std::string::npos)
        return std::nullopt;
    std::string value = out->substr(eq + 3);
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

bool Desktop::click(int x, int y) const
{
    // The server takes the move before the click. (With --sync, xdotool
    // waits for ever when the pointer is already there.)
    return run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).has_value();
}

bool Desktop::focus(Window window) const
{
    // With --sync the call returns once the focus has moved, so keys sent next reach this window.
    return run({"xdotool", "windowfocus", "--sync", std::to_string(window)}).has_value();
}

bool Desktop::type(const std::string& text) const
{
    // At 5 ms a key, about 2000 characters fit into kCommandMs.
    return run({"xdotool", "type", "--delay", "5", text}).has_value();
}

bool Desktop::key(const std::string& keys) const
{
    return run({"xdotool", "key", "--clearmodifiers", keys}).has_value();
}

bool Desktop::screenshot(Window window, const std::string& path) const
{
    // The "png:" prefix fixes the format whatever the path's extension.
    return run({"import", "-display", m_display, "-window", window ? hex(window) : std::string("root"), "png:" + path})
        .has_value();
}
