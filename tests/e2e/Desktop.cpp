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

using Clock = std::chrono::steady_clock;

// One xdotool or import call; a stuck one is killed after this long.
constexpr int kCommandMs = 10000;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hex(Desktop::Window window)
{
    std::ostringstream s;
    s << "0x" << std::hex << window;
    return s.str();
}

} // namespace

bool Desktop::installed()
{
    return !findExecutable("Xvfb").empty() && !findExecutable("xdotool").empty()
        && !findExecutable("import").empty();
}

Desktop::Desktop()
{
    if (!installed()) {
        m_skipReason = "Xvfb, xdotool or import (ImageMagick) is not installed";
        return;
    }
    char tmpl[] = "/tmp/plejer-x-XXXXXX";
    if (!mkdtemp(tmpl)) {
        m_skipReason = "cannot make a temporary directory";
        return;
    }
    m_dir = tmpl;
    // With -displayfd the server picks a free display and writes its number
    // to that descriptor (here stdout, a file) once it accepts clients.
    testing_support::Launch launch;
    launch.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
    launch.stdoutPath = m_dir + "/display";
    launch.stderrPath = m_dir + "/xvfb.log";
    m_server = std::make_unique<testing_support::Process>(launch);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (m_server->running() && Clock::now() < deadline) {
        const std::string number = readFile(m_dir + "/display");
        if (!number.empty() && number.back() == '\n') {
            m_display = ":" + number.substr(0, number.size() - 1);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!m_display.empty() && run({"xdotool", "getdisplaygeometry"}))
        return;
    std::string log = readFile(m_dir + "/xvfb.log");
    if (log.size() > 2000)
        log = log.substr(log.size() - 2000);
    m_skipReason = "Xvfb did not start within 20 s:\n" + log;
    m_server.reset();
}

Desktop::~Desktop()
{
    if (m_server)
        m_server->stop(SIGTERM, 3000);
    m_server.reset();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

std::optional<std::string> Desktop::run(const std::vector<std::string>& argv) const
{
    return testing_support::commandOutput(argv, kCommandMs, {"DISPLAY=" + m_display});
}

std::vector<Desktop::Window> Desktop::visibleWindows(pid_t pid) const
{
    std::vector<Window> windows;
    // xdotool fails when it finds none.
    std::istringstream out(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).value_or(""));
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

bool Desktop::click(int x, int y) const
{
    // The server takes the move before the click. (With --sync, xdotool
    // waits for ever when the pointer is already there.)
    return run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).has_value();
}

bool Desktop::focus(Window window) const
{
    return run({"xdotool", "windowfocus", "--sync", std::to_string(window)}).has_value();
}

bool Desktop::type(const std::string& text) const
{
    return run({"xdotool", "type", "--delay", "5", text}).has_value();
}

bool Desktop::key(const std::string& keys) const
{
    return run({"xdotool", "key", "--clearmodifiers", keys}).has_value();
}

bool Desktop::screenshot(Window window, const std::string& path) const
{
    return run({"import", "-display", m_display, "-window", window ? hex(window) : std::string("root"), "png:" + path})
        .has_value();
}
