#pragma once
// A private PipeWire for tests: a session bus of its own, `pipewire`,
// `wireplumber` and `pipewire-pulse`, in a temporary runtime folder, with a
// null sink "null" (48 kHz stereo) that a pipewire.conf.d file makes, so it
// outlives a restart of the pulse service. No sound card, no display, and
// root is fine.
//
// Constructing it starts everything and waits (bounded) until the sink is
// there, WirePlumber links streams and pipewire-pulse answers. For a test it
// then sets PIPEWIRE_RUNTIME_DIR and PULSE_SERVER in this process's
// environment, so that every client made afterwards (the native output, the
// PulseAudio output through pipewire-pulse, pw-record, parec) reaches it; a
// benchmark passes clientEnv() to its children instead. The destructor stops
// every process it started and removes the folder.

#include "tests/support/Server.h"
#include "tests/support/SinkRecording.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class PipeWireServer : public testing_support::PrivateServer {
public:
    enum Clients { ThisProcess, ChildrenOnly };
    // forceQuantum > 0 fixes the graph's block size (clock.force-quantum);
    // 0 leaves it to the clients.
    explicit PipeWireServer(int forceQuantum = 0, Clients clients = ThisProcess);
    ~PipeWireServer() override;

    const std::string& skipReason() const { return failure(); }
    // True when pipewire, wireplumber, pipewire-pulse and their tools are installed.
    static bool installed();

    // pipewire-pulse's socket, "unix:<dir>/runtime/pulse/native".
    std::string serverString() const;
    // Environment entries that send a client (native or PulseAudio) to this server.
    std::vector<std::string> clientEnv() const;
    // SIGKILLs every server process (the sound server "crashes").
    void kill();
    // Kills what runs and starts it all again on the same folder.
    bool restart();
    // When the last start let WirePlumber link streams: no stream played
    // before.
    std::chrono::steady_clock::time_point linkingSince() const { return m_linkingSince; }
    // pipewire, wireplumber and pipewire-pulse, while they run.
    std::vector<pid_t> serverPids() const;
    // Another client fixes the graph's block size to `frames`
    // (clock.force-quantum), or leaves it to the clients again with 0.
    bool forceQuantum(int frames);
    // SIGSTOP / SIGCONT to pipewire itself (a hung server).
    void pause();
    void resume();

    // Records what the null sink plays, as 48 kHz stereo float32: natively
    // with pw-record (on the graph's own clock), or with parec through
    // pipewire-pulse.
    class Recorder : public testing_support::SinkRecording {
    public:
        enum class Via { Native, Pulse };
        explicit Recorder(PipeWireServer& server, Via via = Via::Native);
    };

private:
    bool start();
    void stopAll(int signal);
    std::string runtimeDir() const { return dir() / "runtime"; }
    testing_support::Launch launchOf(const std::vector<std::string>& argv, const std::string& log) const;

    int m_forceQuantum = 0;
    std::chrono::steady_clock::time_point m_linkingSince;
    // pipewire itself is the server process; these run beside it.
    std::unique_ptr<testing_support::Process> m_bus;
    std::unique_ptr<testing_support::Process> m_wireplumber;
    std::unique_ptr<testing_support::Process> m_pulse;
};
