#pragma once
// A private PulseAudio server: a null sink named "null" at 48 kHz, stereo
// float, the default sink, reachable through a unix socket in a scratch folder
// of its own.
//
// Constructing it starts the server and waits (bounded) until it answers.
// For a test it then sets PULSE_SERVER in this process's environment, so that
// every client made afterwards (makePulseOutput(), parec) reaches it; a
// benchmark that runs several servers passes clientEnv() to its children
// instead. The destructor ends the server and everything it started and
// removes the folder.

#include "tests/support/Server.h"
#include "tests/support/SinkRecording.h"

#include <memory>
#include <string>
#include <vector>

class PulseServer : public testing_support::PrivateServer {
public:
    enum Clients { ThisProcess, ChildrenOnly };
    explicit PulseServer(Clients clients = ThisProcess);
    ~PulseServer() override;

    // Why the server is not available().
    const std::string& skipReason() const { return failure(); }
    // True when pulseaudio, pactl and parec are installed at all.
    static bool installed();

    // "unix:<dir>/native"
    std::string serverString() const;
    // Environment entries that send a client to this server.
    std::vector<std::string> clientEnv() const;
    // Runs pactl with `args` against this server; true on exit status 0.
    bool pactl(const std::vector<std::string>& args) const;
    // SIGKILLs the server (the sound server "dies"); the socket stays behind.
    void kill();
    // Kills the server if it runs and starts it again on the same socket.
    bool restart();

    // Records what the null sink plays, as 48 kHz stereo float32, with parec.
    class Recorder : public testing_support::SinkRecording {
    public:
        explicit Recorder(PulseServer& server);
    };
    // Records what a pipe sink ("pipe", 48 kHz stereo float, on the system
    // clock) writes, made the default sink for the streams made afterwards.
    // Unlike a monitor it never misses what a sink's rewind rewrote when a
    // stream started: what it writes is what a listener hears.
    class PipeRecorder : public testing_support::SinkRecording {
    public:
        explicit PipeRecorder(PulseServer& server);
    };

private:
    bool start();
};
