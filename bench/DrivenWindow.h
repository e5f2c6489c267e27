#pragma once
// A window program (plejer, or the reference program) started under the
// benchmark's Xvfb and clicked through as a user would.

#include "bench/Process.h"
#include "bench/XDriver.h"

#include <memory>
#include <string>
#include <vector>

namespace bench {

class XServer;
class SoundServer;

class DrivenWindow {
public:
    // The controls, at their places in app/Unit1.ui.
    enum Control { Add, Exit, Play, Pause, Stop, Next };

    // Starts `exe` on the X server, playing to `sound` (may be null: then
    // PULSE_SERVER points nowhere). Does not wait.
    DrivenWindow(const std::string& exe, const XServer& x, const SoundServer* sound);
    ~DrivenWindow();
    DrivenWindow(const DrivenWindow&) = delete;
    DrivenWindow& operator=(const DrivenWindow&) = delete;

    pid_t pid() const { return m_pid; }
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
    // Ends the program (SIGTERM, then SIGKILL).
    void end();

private:
    XWindow waitDialog(double timeout);
    std::unique_ptr<ScratchDir> m_home;
    std::unique_ptr<XDriver> m_x;
    pid_t m_pid = -1;
    double m_started = 0;
    XWindow m_window = 0;
    int m_ox = 0, m_oy = 0;
};

}
