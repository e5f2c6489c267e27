#include "tests/support/XServer.h"

#include <fstream>
#include <iterator>

namespace testing_support {

bool XServer::installed()
{
    return !findExecutable("Xvfb").empty();
}

XServer::XServer() : PrivateServer("plejer-x")
{
    if (!installed()) {
        setFailure("Xvfb is not installed");
        return;
    }
    // With -displayfd the server picks a free display and writes its number
    // to that descriptor (here stdout, a file) once it accepts clients.
    Launch launch;
    launch.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
    launch.stdoutPath = dir() / "display";
    launch.stderrPath = dir() / "xvfb.log";
    const std::string displayFile = dir() / "display";
    startAndWait(launch, [&] {
        std::ifstream in(displayFile);
        const std::string number((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (number.empty() || number.back() != '\n')
            return false;
        m_display = ":" + number.substr(0, number.size() - 1);
        return true;
    }, 20000, "Xvfb", dir() / "xvfb.log");
    if (!available())
        m_display.clear();
}

XServer::~XServer() = default;

}
