#pragma once
// A private X server: Xvfb on a display number it picks itself, 1024x768 at
// 24 bits, no window manager. Constructing it starts the server and waits
// (bounded) until it accepts clients; the destructor ends it.

#include "tests/support/Server.h"

#include <string>

namespace testing_support {

class XServer : public PrivateServer {
public:
    XServer();
    ~XServer() override;

    // True when Xvfb is installed.
    static bool installed();
    // ":N", for DISPLAY; empty unless available().
    const std::string& display() const { return m_display; }

private:
    std::string m_display;
};

}
