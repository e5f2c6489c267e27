#pragma once
// The built program, run on a Desktop with its sound going to a given server,
// and what a user sees of it and does with it. Controls are found by their
// captions in the stored layout (app/Unit1.ui), read at run time, placed
// relative to where the window is on the screen.
//
// The program starts with a clean environment whose home and runtime folders
// lie in the given folder; the destructor ends it.

#include "tests/e2e/Desktop.h"

#include <QRect>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Player {
public:
    // What a launch gets on top of the clean environment: its arguments, and
    // "NAME=value" entries such as the session bus's address.
    struct Session {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    };

    // Starts `program` (the built binary) with the layout file it was built from.
    Player(Desktop& desktop, const std::string& program, const std::string& layoutFile,
           const std::string& pulseServer, const std::string& dir, const Session& session = {});
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Waits until the main window shows; false (with why()) when it does not
    // appear or not where and as large as the layout says.
    bool waitForWindow(int timeoutMs);
    Desktop::Window window() const { return m_window; }

    // Clicks the middle of the button, or the box of the check box, with this caption.
    bool click(const std::string& caption);
    // "Dodaj datoteku u plejlistu", the path typed into the file dialog's
    // name box, Return; true once the dialog has closed.
    bool add(const std::string& path);

    // A window of the program other than the main one that shows within
    // timeoutMs (the file dialog, a message box), or 0.
    Desktop::Window waitForOtherWindow(int timeoutMs) const;
    // Waits until only the main window shows.
    bool waitForOnlyMainWindow(int timeoutMs) const;
    // True while the main window shows.
    bool mainWindowShows() const;

    bool running() { return m_process.running(); }
    pid_t pid() const { return m_process.pid(); }
    // Waits for the program's end; its wait status, or nothing.
    std::optional<int> waitForExit(int timeoutMs) { return m_process.wait(timeoutMs); }

    // What went wrong last, and what the program wrote to stderr.
    const std::string& why() const { return m_why; }
    std::string log() const;

    // How the program is launched in `dir` on the display, with stderr to `log`.
    static testing_support::Launch launchFor(const std::string& program, const std::string& display,
                                             const std::string& pulseServer, const std::string& dir,
                                             const std::string& log, const Session& session);

private:
    Desktop& m_desktop;
    std::string m_logPath;
    testing_support::Process m_process;
    QRect m_form;                                // the layout's window: place and size
    std::map<std::string, QRect> m_controls;     // by caption, in window coordinates
    std::set<std::string> m_checkBoxes;          // their captions
    Desktop::Window m_window = 0;
    Desktop::Geometry m_at;
    std::string m_why;
};
