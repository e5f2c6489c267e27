#pragma once
// A private D-Bus session bus (dbus-daemon with the session configuration)
// on a socket in its own scratch folder. Clients reach it through
// clientEnv(); nothing in this process's environment is changed.
//
// Use from one thread (the test's or benchmark's).

#include "tests/support/Server.h"

#include <string>
#include <vector>

namespace testing_support {

class SessionBus : public PrivateServer {
public:
    SessionBus();

    // True when dbus-daemon is installed.
    static bool installed();
    // "unix:path=<dir>/bus"
    std::string address() const;
    // {"DBUS_SESSION_BUS_ADDRESS=<address>"}
    std::vector<std::string> clientEnv() const;
};

}
