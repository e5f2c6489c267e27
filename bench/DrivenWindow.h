#pragma once
// A window program (plejer, or the reference program) started under the
// benchmark's Xvfb and clicked through as a user would.

#include "bench/Measure.h"
#include "bench/XDriver.h"
#include "tests/support/Process.h"
#include "tests/support/ScratchDir.h"

#include <memory>
#include <string>
#include <vector>

class PulseServer;
namespace testing_support {
class XServer;
}

namespace bench {

using testing_support::ScratchDir;

class DrivenWindow {
public:
    // The controls, at their places in app/Unit1.ui.
    enum Control { Add, Exit, Play, Pause, Stop, Next };

    // Starts `exe` on the X server, playing to `sound` (may be null: then
    // PULSE_SERVER points nowhere), with `env` ("NAME=value") on top. Does
    // not wait.
    DrivenWindow(const std::string& exe, const testing_support::XServer& x, const PulseServer* sound,
                 const std::vector<std::string>& env = {});
    ~DrivenWindow();
    DrivenWindow(const DrivenWindow&) = delete;
    DrivenWindow& operator=(const DrivenWindow&) = delete;

    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    double started() const { return m_started; }
    XWindow window() const { return m_window; }
    XDriver& x() { return *m_x; }

    // Waits until the program's window has the input focus and its list box
    // is drawn; returns the CLOCK_MONOTONIC time it saw that, or -1 on time-out.
    double waitShown(double timeout = 20);
    // Clicks a control; returns the time the click went out.
    double click(Control c);
    // Adds a file through the file dialog: clicks Add, waits for the dialog
    // to take the focus, types the path and Return, waits for the dialog to
    // close. Throws std::runtime_error on time-out.
    void add(const std::string& path);
    // The user turns to another program: the window loses the input focus
    // and the pointer leaves it (for a corner of the screen). A click gives
    // both back.
    void leave();
    // Waits up to timeoutMs for the program to end by itself; true when it has.
    bool waitEnd(int timeoutMs);
    // Ends the program (SIGTERM, then SIGKILL).
    void end();

private:
    XWindow waitDialog(double timeout);
    std::unique_ptr<ScratchDir> m_home;
    std::unique_ptr<XDriver> m_x;
    std::unique_ptr<testing_support::Process> m_process;
    double m_started = 0;
    XWindow m_window = 0;
    int m_ox = 0, m_oy = 0;
};

}
