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

#include <string>
#include <sys/types.h>
#include <vector>

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // False when no server could be started; skipReason() says why.
    bool available() const { return m_pid > 0; }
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
        bool running() const { return m_pid > 0; }
        // Frames recorded so far (the file's length).
        long long framesSoFar() const;
        // Stops parec and returns the interleaved stereo samples.
        std::vector<float> stop();

    private:
        std::string m_path;
        pid_t m_pid = -1;
    };

private:
    bool start();
    void stopProcess();

    std::string m_dir;
    std::string m_skipReason;
    pid_t m_pid = -1;
};

// Runs argv (bounded by timeoutMs), returns true when it exits with status 0.
bool runCommand(const std::vector<std::string>& argv, int timeoutMs);
