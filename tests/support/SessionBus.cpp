/*
 * Runs dbus-daemon on a socket in the scratch folder and takes the socket file's appearance as its
 * answer.
 */
#include "tests/support/SessionBus.h"

#include <filesystem>

namespace testing_support {

SessionBus::SessionBus() : PrivateServer("plejer-bus")
{
    if (!installed()) {
        setFailure("dbus-daemon is not installed");
        return;
    }
    Launch launch;
    // Without forking the daemon stays the launched process, so its pid and signals hold.
    launch.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address()};
    launch.stderrPath = dir() / "bus.log";
    startAndWait(launch, [this] { return std::filesystem::exists(dir() / "bus"); }, 10000, "dbus-daemon",
                 dir() / "bus.log");
}

bool SessionBus::installed()
{
    return !findExecutable("dbus-daemon").empty();
}

std::string SessionBus::address() const
{
    // The slash binds first, so this adds a prefix to the joined path.
    return "unix:path=" + dir() / "bus";
}

std::vector<std::string> SessionBus::clientEnv() const
{
    return {"DBUS_SESSION_BUS_ADDRESS=" + address()};
}

}
