#pragma once
// The benchmark's servers are the tests' own (tests/support): a PulseAudio
// server that only the children passed clientEnv() reach, and an Xvfb. Here a
// server that does not start throws, which ends the row with its reason.

#include "tests/support/PipeWireServer.h"
#include "tests/support/PulseServer.h"
#include "tests/support/XServer.h"

namespace bench {

struct SoundServer : PulseServer {
    SoundServer() : PulseServer(ChildrenOnly) { require(); }
};

struct XServer : testing_support::XServer {
    XServer() { require(); }
};

}
