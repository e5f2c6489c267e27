#pragma once
// A private PulseAudio server for tests: a null sink named "null" at 48 kHz,
// stereo float, reachable through a unix socket in a temporary directory of its
// own, so tests running in parallel never share a server.
//
// Constructing it starts the server and waits (bounded) until it answers;
// on success it sets PULSE_SERVER in this process's environment so that every
// client made afterwards (makePulseOutput(), parec) reaches it. The destructor
// kills the server and everything it started and removes the directory.
// Child processes also die with the test process (PR_SET_PDEATHSIG).
//
// Use from one thread (the test's).

#include "tests/support/Process.h"

#include <memory>
#include <string>
#include <vector>

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // False when no server could be started; skipReason() says why.
    bool available() const { return m_process != nullptr; }
    const std::string& skipReason() const { return m_skipReason; }
    // True when the pulseaudio binary is installed at all.
    static bool installed();

    // "unix:<dir>/native"
    std::string serverString() const;
    // SIGKILLs the server (the sound server "dies"); the socket stays behind.
    void kill();
    // Kills the server if it runs and starts it again on the same socket.
    bool restart();

    // Records what the null sink plays, as 48 kHz stereo float32.
    class Recorder {
    public:
        explicit Recorder(PulseServer& server);
        ~Recorder();
        Recorder(const Recorder&) = delete;
        Recorder& operator=(const Recorder&) = delete;
        // True once parec delivers samples (it records silence while nothing plays).
        bool running() const { return m_process != nullptr; }
        // Frames recorded so far (the file's length).
        long long framesSoFar() const;
        // The whole frames recorded from `frame` on, while parec goes on.
        std::vector<float> samplesFrom(long long frame) const;
        // Stops parec and returns the interleaved stereo samples.
        std::vector<float> stop();

    private:
        std::string m_path;
        std::unique_ptr<testing_support::Process> m_process;
    };

private:
    bool start();
    void stopProcess();

    std::string m_dir;
    std::string m_skipReason;
    std::unique_ptr<testing_support::Process> m_process;
};
