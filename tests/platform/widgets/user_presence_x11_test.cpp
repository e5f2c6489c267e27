// Activation on a real X server (Xvfb, no window manager): the window taking
// the focus makes the user present at once, another client taking it makes
// the user absent after the grace. Its own executable: the application runs
// on xcb here, not offscreen as the other widget tests do.

#include "platform/widgets/UserPresence.h"
#include "tests/support/Process.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

TEST(UserPresenceOnX11, TheWindowsActivationTurnsItOnAtOnceAndAnotherClientsOffAfterTheGrace)
{
    if (!XServer::installed() || findExecutable("xdotool").empty() || findExecutable("xev").empty())
        GTEST_SKIP() << "Xvfb, xdotool or xev is not installed";
    XServer x;
    ASSERT_TRUE(x.available()) << x.failure();
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    QWidget window;
    std::vector<bool> told;
    UserPresence presence(&window, [&](bool present) { told.push_back(present); }, 50ms);
    ASSERT_TRUE(waitFor([&] { return !presence.present(); }, 3000)) << "not shown, not active: absent after the grace";

    told.clear();
    window.setGeometry(10, 10, 200, 100);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000));
    EXPECT_TRUE(presence.present());
    EXPECT_EQ(told, std::vector<bool>{true});

    // Another client's window takes the focus, away from the pointer.
    Launch launch;
    launch.argv = {"xev", "-geometry", "100x100+600+500", "-name", "other-client"};
    launch.environment = {"DISPLAY=" + x.display()};
    Process other(launch);
    ASSERT_TRUE(other.started());
    std::optional<std::string> id;
    ASSERT_TRUE(waitFor([&] {
        id = commandOutput({"xdotool", "search", "--name", "other-client"}, 2000, launch.environment);
        return id && !id->empty();
    }, 5000));
    const std::string first = id->substr(0, id->find('\n'));
    ASSERT_TRUE(runCommand({"xdotool", "mousemove", "900", "700"}, 2000, launch.environment));
    ASSERT_TRUE(runCommand({"xdotool", "windowfocus", "--sync", first}, 5000, launch.environment));
    ASSERT_TRUE(waitFor([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, 5000));
    EXPECT_TRUE(presence.present()) << "off before the grace";
    ASSERT_TRUE(waitFor([&] { return !presence.present(); }, 3000));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

} // namespace
