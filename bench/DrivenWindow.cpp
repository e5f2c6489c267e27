#include "bench/DrivenWindow.h"
#include "tests/support/PulseServer.h"
#include "tests/support/XServer.h"

#include <csignal>

#include <X11/Xlib.h>
#include <filesystem>
#include <stdexcept>

namespace bench {

namespace {
struct Place {
    int x, y, w, h;
};
// Geometry from app/Unit1.ui (the reference program uses the same).
constexpr Place kPlaces[] = {
    {16, 416, 129, 25},   // Add
    {152, 416, 97, 25},   // Exit
    {19, 295, 57, 25},    // Play
    {75, 295, 57, 25},    // Pause
    {131, 295, 57, 25},   // Stop
    {187, 295, 57, 25},   // Next
};
// A point inside the list box (group box at 16,8, list at 8,16 inside it).
constexpr int kListX = 16 + 8 + 100, kListY = 8 + 16 + 100;
}

DrivenWindow::DrivenWindow(const std::string& exe, const testing_support::XServer& x, const PulseServer* sound,
                           const std::vector<std::string>& extra)
    : m_home(std::make_unique<ScratchDir>("pjb-home")), m_x(std::make_unique<XDriver>(x.display()))
{
    std::filesystem::create_directories(*m_home / "runtime");
    std::filesystem::permissions(*m_home / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> env = {
        "DISPLAY=" + x.display(),
        "HOME=" + m_home->dir(),
        "XDG_CONFIG_HOME=" + *m_home / "config",
        "XDG_CACHE_HOME=" + *m_home / "cache",
        "XDG_RUNTIME_DIR=" + *m_home / "runtime",
        "QT_QPA_PLATFORM=xcb",
        "PULSE_SERVER=" + (sound ? sound->serverString() : "unix:" + *m_home / "no-server"),
        "QT_STYLE_OVERRIDE",
        "DBUS_SESSION_BUS_ADDRESS",
        "SESSION_MANAGER",
    };
    for (const std::string& e : extra) {
        const std::string key = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& entry) { return entry.rfind(key, 0) == 0; });
        env.push_back(e);
    }
    m_started = now();
    testing_support::Launch launch;
    launch.argv = {exe};
    launch.environment = env;
    launch.stdoutPath = launch.stderrPath = *m_home / "program.log";
    m_process = std::make_unique<testing_support::Process>(launch);
    if (!m_process->started())
        throw std::runtime_error("cannot start " + exe);
}

DrivenWindow::~DrivenWindow()
{
    end();
}

void DrivenWindow::end()
{
    if (m_process)
        m_process->stop(SIGTERM, 3000);
    m_process.reset();
}

bool DrivenWindow::waitEnd(int timeoutMs)
{
    return m_process && m_process->wait(timeoutMs).has_value();
}

double DrivenWindow::waitShown(double timeout)
{
    const double deadline = now() + timeout;
    while (now() < deadline) {
        const XWindow w = m_x->focusedTopLevel();
        if (w && m_x->windowPid(w) == pid() && m_x->origin(w, m_ox, m_oy)
            && m_x->lightPixel(m_ox + kListX, m_oy + kListY)) {
            const double t = now();
            m_window = w;
            return t;
        }
        sleepFor(0.0002);
    }
    return -1;
}

double DrivenWindow::click(Control c)
{
    const Place& p = kPlaces[c];
    return m_x->click(m_ox + p.x + p.w / 2, m_oy + p.y + p.h / 2);
}

void DrivenWindow::leave()
{
    m_x->focus(0);
    m_x->movePointer(1000, 740);   // the Xvfb screen is 1024x768; the window sits at its top left
}

XWindow DrivenWindow::waitDialog(double timeout)
{
    const double deadline = now() + timeout;
    while (now() < deadline) {
        if (const XWindow w = m_x->viewableTopLevel(pid(), m_window))
            return w;
        sleepFor(0.002);
    }
    return 0;
}

void DrivenWindow::add(const std::string& path)
{
    // A click that arrives while the previous dialog is still closing is
    // swallowed by its modality; the dialog opens away from the button, so a
    // second click cannot land in it.
    XWindow dialog = 0;
    for (int attempt = 0; attempt < 5 && !dialog; ++attempt) {
        click(Add);
        dialog = waitDialog(attempt < 4 ? 1 : 10);
    }
    if (!dialog)
        throw std::runtime_error("the file dialog did not open (adding " + path + ")");
    // No window manager gives the dialog the focus; do as one would.
    m_x->focus(dialog);
    sleepFor(0.05);
    m_x->typeLine(path);
    // The dialog's completer lists matching names as they are typed, from a
    // directory listing of its own thread; when its popup is open, Return
    // only closes the popup. Press it again until the dialog takes the name.
    const double deadline = now() + 10;
    double pressed = now();
    while (m_x->viewable(dialog)) {
        if (now() > deadline)
            throw std::runtime_error("the file dialog did not close after " + path);
        if (now() - pressed > 0.5) {
            m_x->pressReturn();
            pressed = now();
        }
        sleepFor(0.002);
    }
    m_x->focus(m_window);
}

}
