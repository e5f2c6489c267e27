/*
 * Starts the player program on a Desktop's display and operates it as a user would, by mouse and
 * keyboard. The constructor launches the process and reads the Qt layout file, from which it
 * learns where the window belongs and where each captioned control lies in it. waitForWindow() has
 * to succeed before click() or add(), because it finds the window and its screen position, to
 * which the control positions are added. Operations that fail leave their reason in m_why, and a
 * reason left by the constructor makes waitForWindow() give up at once.
 */
#include "tests/e2e/Player.h"

#include <QFile>
#include <QXmlStreamReader>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The pause between two looks at the display in the wait loops.
constexpr int kPollMs = 20;

} // namespace

testing_support::Launch Player::launchFor(const std::string& program, const std::string& display,
                                          const std::string& pulseServer, const std::string& dir,
                                          const std::string& log, const Session& session)
{
    std::filesystem::create_directories(dir + "/home/.config");
    std::filesystem::create_directories(dir + "/runtime");
    // A runtime directory has to be accessible to its owner alone; Qt complains about wider
    // permissions.
    chmod((dir + "/runtime").c_str(), 0700);
    testing_support::Launch launch;
    launch.argv = {program};
    launch.argv.insert(launch.argv.end(), session.arguments.begin(), session.arguments.end());
    // The program does not inherit the caller's variables, so whatever it needs has to be listed
    // here.
    launch.cleanEnvironment = true;
    launch.environment = {
        "DISPLAY=" + display,
        "PULSE_SERVER=" + pulseServer,
        "HOME=" + dir + "/home",
        "XDG_CONFIG_HOME=" + dir + "/home/.config",
        "XDG_RUNTIME_DIR=" + dir + "/runtime",
        "QT_QPA_PLATFORM=xcb",
        "LANG=C.UTF-8",
        "PATH=/usr/bin:/bin",
    };
    // A sanitized build keeps the settings its runner chose.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            launch.environment.push_back(std::string(name) + "=" + value);
    launch.environment.insert(launch.environment.end(), session.environment.begin(), session.environment.end());
    launch.workingDirectory = dir;
    // log() reads this file back.
    launch.stderrPath = log;
    return launch;
}

namespace {

// Expects the reader on the start of a geometry property and leaves it at that element's end, so
// the caller's loop can go on. Values that are absent or not numbers count as 0, which gives an
// empty rectangle.
QRect readRect(QXmlStreamReader& xml)
{
    int x = 0, y = 0, width = 0, height = 0;
    while (xml.readNextStartElement()) {
        if (xml.name() != u"rect") {
            // Unknown elements must be skipped whole, or their children would be taken for
            // siblings.
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            const auto name = xml.name().toString();
            const int value = xml.readElementText().toInt();
            if (name == u"x")
                x = value;
            else if (name == u"y")
                y = value;
            else if (name == u"width")
                width = value;
            else if (name == u"height")
                height = value;
        }
    }
    return QRect(x, y, width, height);
}

// Leaves the reader at the property's end, like readRect(). Without a string element the text is
// empty.
QString readString(QXmlStreamReader& xml)
{
    QString text;
    while (xml.readNextStartElement()) {
        if (xml.name() == u"string")
            text = xml.readElementText();
        else
            xml.skipCurrentElement();
    }
    return text;
}

} // namespace

// launchFor() reads m_logPath while m_process is being initialized, so m_logPath has to be
// declared before m_process in the class.
Player::Player(Desktop& desktop, const std::string& program, const std::string& layoutFile,
               const std::string& pulseServer, const std::string& dir, const Session& session)
    : m_desktop(desktop),
      m_logPath(dir + "/plejer.log"),
      m_process(launchFor(program, desktop.display(), pulseServer, dir, m_logPath, session))
{
    if (!m_process.started())
        m_why = "cannot start " + program;

    // The widgets of the layout, each with its geometry in its parent and its
    // caption; children come after their parent's own properties.
    QFile file(QString::fromStdString(layoutFile));
    if (!file.open(QIODevice::ReadOnly)) {
        m_why = "cannot read " + layoutFile;
        return;
    }
    struct Widget {
        QString kind;
        QPoint origin;   // the parent's top left in window coordinates
        QRect rect;      // in the parent
        QString caption;
    };
    // A stack of the widgets whose end tag has not come yet: the window at the bottom, the
    // innermost widget on top.
    std::vector<Widget> open;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"widget") {
            QPoint origin;
            // Children of the window are placed in its client area, the
            // window's own geometry being its place on the screen.
            if (open.size() > 1)
                origin = open.back().origin + open.back().rect.topLeft();
            // The origin adds up along the nesting: in a group box at (16, 8), a child at (8, 16)
            // gets the origin (16, 8) and ends up at (24, 24). Direct children of the window have
            // the origin (0, 0).
            open.push_back({xml.attributes().value(QLatin1String("class")).toString(), origin, {}, {}});
        } else if (xml.isStartElement() && xml.name() == u"property" && !open.empty()) {
            const auto name = xml.attributes().value(QLatin1String("name"));
            if (name == u"geometry")
                open.back().rect = readRect(xml);
            else if (name == u"text")
                open.back().caption = readString(xml);
        } else if (xml.isEndElement() && xml.name() == u"widget" && !open.empty()) {
            // At the end tag both geometry and caption are known, so the widget can be filed.
            const Widget w = open.back();
            open.pop_back();
            if (open.empty()) {
                m_form = w.rect;
            } else if (!w.caption.isEmpty()) {
                // Controls are looked up by caption, so of two with the same caption the later one
                // stays.
                m_controls[w.caption.toStdString()] = w.rect.translated(w.origin);
                if (w.kind == u"TCheckBox")
                    m_checkBoxes.insert(w.caption.toStdString());
            }
        }
    }
    // Also catches well-formed XML that has no window rectangle or no captioned control; the error
    // string is then empty.
    if (xml.hasError() || m_form.isEmpty() || m_controls.empty())
        m_why = "cannot read the layout " + layoutFile + ": " + xml.errorString().toStdString();
}

Player::~Player()
{
    m_process.stop(SIGTERM, 3000);
}

// Succeeds only when the window stands exactly where the layout puts it, not as soon as it
// appears, since the window may still be moving or resizing.
bool Player::waitForWindow(int timeoutMs)
{
    if (!m_why.empty())
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::optional<Desktop::Geometry> at;
    while (Clock::now() < deadline && m_process.running()) {
        // The first window found is taken for the main window and kept; it is not searched for
        // again.
        if (!m_window) {
            const std::vector<Desktop::Window> windows = m_desktop.visibleWindows(m_process.pid());
            if (!windows.empty())
                m_window = windows.front();
        }
        // Assigns `at` on each round, so after a timeout the message can report the last geometry
        // read.
        if (m_window && (at = m_desktop.geometry(m_window))
            && QRect(at->x, at->y, at->width, at->height) == m_form) {
            m_at = *at;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    // Asked first, because a program that has ended would otherwise be reported as having no
    // window.
    if (!m_process.running())
        m_why = "the program ended before its window showed";
    else if (!m_window)
        m_why = "no window showed";
    else if (at)
        m_why = "the window shows at " + std::to_string(at->x) + "," + std::to_string(at->y) + " "
            + std::to_string(at->width) + "x" + std::to_string(at->height) + " instead of "
            + std::to_string(m_form.x()) + "," + std::to_string(m_form.y()) + " "
            + std::to_string(m_form.width()) + "x" + std::to_string(m_form.height());
    else
        m_why = "cannot read the window's geometry";
    return false;
}

bool Player::click(const std::string& caption)
{
    const auto it = m_controls.find(caption);
    if (it == m_controls.end() || !m_window) {
        m_why = "no control \"" + caption + "\" in the layout";
        return false;
    }
    const QRect& r = it->second;
    // A check box toggles on its box, at its left end.
    const int x = m_checkBoxes.count(caption) ? r.left() + 7 : r.center().x();
    // Turns window coordinates into screen coordinates. For a button at (16, 416) sized 129x25 in
    // a window at (192, 122), the centre is (80, 428) and the click goes to (272, 550).
    if (!m_desktop.click(m_at.x + x, m_at.y + r.center().y())) {
        m_why = "cannot click \"" + caption + "\"";
        return false;
    }
    return true;
}

// Success means that the dialog took the path and closed, not that the file was added to the list.
bool Player::add(const std::string& path)
{
    if (!click("Dodaj datoteku u plejlistu"))
        return false;
    const Desktop::Window dialog = waitForOtherWindow(10000);
    if (!dialog) {
        m_why = "no file dialog showed";
        return false;
    }
    // The name box has the focus and may hold the last path chosen.
    m_desktop.focus(dialog);
    // Ctrl+A selects whatever the box holds, so the typed path replaces it and is not appended.
    if (!m_desktop.key("ctrl+a") || !m_desktop.type(path) || !m_desktop.key("Return")) {
        m_why = "cannot type into the file dialog";
        return false;
    }
    // The open dialog would block the main window, so the next click has to wait until it is gone.
    // Another window, such as a message box, also makes this time out.
    if (!waitForOnlyMainWindow(10000)) {
        m_why = "the file dialog did not close after " + path + " was typed into it";
        return false;
    }
    return true;
}

// Looks at least once, even with a timeout of 0. The result 0 stands for no window.
Desktop::Window Player::waitForOtherWindow(int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        for (Desktop::Window w : m_desktop.visibleWindows(m_process.pid()))
            if (w != m_window)
                return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } while (Clock::now() < deadline);
    return 0;
}

bool Player::waitForOnlyMainWindow(int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        // The list must hold the main window and nothing else, so an empty list does not count
        // either.
        if (m_desktop.visibleWindows(m_process.pid()) == std::vector<Desktop::Window>{m_window})
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } while (Clock::now() < deadline);
    return false;
}

bool Player::mainWindowShows() const
{
    const std::vector<Desktop::Window> windows = m_desktop.visibleWindows(m_process.pid());
    return std::find(windows.begin(), windows.end(), m_window) != windows.end();
}

// Reads the whole file on each call, so it shows what has been written up to then. A file that
// cannot be opened gives an empty string.
std::string Player::log() const
{
    std::ifstream in(m_logPath);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
