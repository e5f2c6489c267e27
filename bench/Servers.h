#pragma once
// The benchmark's servers are the tests' own (tests/support): a PulseAudio
// server that only the children passed clientEnv() reach, and an Xvfb. Here a
// server that does not start throws, which ends the row with its reason.

#include "tests/support/PipeWireServer.h"
#include "tests/support/PulseServer.h"
#include "tests/support/XServer.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {

struct SoundServer : PulseServer {
    SoundServer() : PulseServer(ChildrenOnly) { require(); }
};

struct XServer : testing_support::XServer {
    XServer() { require(); }
};

// The runtime folder of `pw`, where its clients find its socket.
inline std::string runtimeDirOf(const PipeWireServer& pw)
{
    return pw.dir() / "runtime";
}

// Another client on `pw` that plays `file` (silence) asking for `frames`
// per block, as a browser at its default does; it has linked once this
// returns. Throws when pw-cat does not start.
inline std::unique_ptr<testing_support::Process> holdGraph(const PipeWireServer& pw, const std::string& file,
                                                           int frames)
{
    testing_support::Launch l;
    l.argv = {"pw-cat", "--playback", "--latency=" + std::to_string(frames), file};
    l.environment = pw.clientEnv();
    l.stdoutPath = l.stderrPath = pw.dir() / "holder.log";
    auto p = std::make_unique<testing_support::Process>(l);
    if (!p->started())
        throw std::runtime_error("cannot start pw-cat");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return p;
}

}
