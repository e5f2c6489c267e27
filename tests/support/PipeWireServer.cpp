#include "tests/support/PipeWireServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using testing_support::commandOutput;
using testing_support::fileTail;
using testing_support::findExecutable;
using testing_support::Process;
using testing_support::runCommand;

namespace {

using Clock = std::chrono::steady_clock;

// The name "null" is relied on elsewhere: start() looks for it in the node list and the metadata,
// and the recorders capture from it. Rate and channels match what the recorders ask for.
constexpr const char* kNullSink = R"(context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = "null"
      node.description = "Null sink"
      media.class      = Audio/Sink
      audio.rate       = 48000
      audio.channels   = 2
      audio.position   = [ FL FR ]
      object.linger    = true
    }
  }
]
)";

// The waits for the bus, wireplumber and pipewire-pulse share one deadline of this length; the
// wait for pipewire is given the full time again.
constexpr int kStartMs = 15000;

} // namespace

bool PipeWireServer::installed()
{
    // chrt is not required here, as the recorder tests for it and does without.
    for (const char* tool : {"pipewire", "wireplumber", "pipewire-pulse", "pw-cli", "pw-record", "pw-metadata",
                             "pactl", "parec", "dbus-daemon"})
        if (findExecutable(tool).empty())
            return false;
    return true;
}

PipeWireServer::PipeWireServer(int forceQuantum, Clients clients)
    : PrivateServer("plejer-pw"), m_forceQuantum(forceQuantum)
{
    if (!installed()) {
        setFailure("pipewire, wireplumber, pipewire-pulse, their tools or dbus-daemon are not installed");
        return;
    }
    namespace fs = std::filesystem;
    fs::create_directories(runtimeDir());
    fs::create_directories(dir() / "home");
    fs::create_directories(dir() / "config/pipewire/pipewire.conf.d");
    // A runtime folder is meant for its owner alone, while create_directories leaves the mode to
    // the umask.
    chmod(runtimeDir().c_str(), 0700);
    // Must be written before start(), as pipewire reads its configuration when it launches. The
    // folder has to agree with XDG_CONFIG_HOME in launchOf(). The temporary stream closes, and so
    // flushes, at the end of the statement.
    std::ofstream(dir() / "config/pipewire/pipewire.conf.d/null-sink.conf") << kNullSink;
    // The environment changes only after a successful start, so a failed one does not point
    // clients at a dead socket.
    if (start() && clients == ThisProcess) {
        setenv("PIPEWIRE_RUNTIME_DIR", runtimeDir().c_str(), 1);
        setenv("PULSE_SERVER", serverString().c_str(), 1);
    }
}

PipeWireServer::~PipeWireServer()
{
    // Done here because m_pulse, m_wireplumber and m_bus are gone by the time the base destructor
    // runs.
    stopAll(SIGTERM);
}

std::string PipeWireServer::serverString() const
{
    return "unix:" + runtimeDir() + "/pulse/native";
}

std::vector<std::string> PipeWireServer::clientEnv() const
{
    return {"PIPEWIRE_RUNTIME_DIR=" + runtimeDir(), "PULSE_SERVER=" + serverString()};
}

testing_support::Launch PipeWireServer::launchOf(const std::vector<std::string>& argv, const std::string& log) const
{
    testing_support::Launch l;
    l.argv = argv;
    // Home, configuration and state point into the folder, so the user's own settings and saved
    // defaults play no part. PULSE_RUNTIME_PATH puts the socket where serverString() expects it.
    // `/` binds tighter than `+`, so each prefix is joined to a finished path.
    l.environment = {
        "HOME=" + dir() / "home",
        "XDG_RUNTIME_DIR=" + runtimeDir(),
        "XDG_CONFIG_HOME=" + dir() / "config",
        "XDG_STATE_HOME=" + dir() / "home/state",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir() / "bus",
        "PIPEWIRE_RUNTIME_DIR=" + runtimeDir(),
        "PULSE_RUNTIME_PATH=" + runtimeDir() + "/pulse",
        "DISPLAY=",
        "WAYLAND_DISPLAY=",
    };
    l.stderrPath = dir() / (log + ".log");
    return l;
}

bool PipeWireServer::start()
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    auto waitFor = [&](auto&& ready) {
        while (Clock::now() < deadline) {
            if (ready())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    auto fail = [&](const std::string& why) {
        stopAll(SIGKILL);
        setFailure(why);
        return false;
    };
    const std::vector<std::string> env = clientEnv();
    std::error_code ec;
    std::filesystem::remove(dir() / "bus", ec);
    m_bus = std::make_unique<Process>(launchOf(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + dir() / "bus"}, "dbus"));
    if (!m_bus->started() || !waitFor([&] { return std::filesystem::exists(dir() / "bus"); }))
        return fail("the session bus did not start:\n" + fileTail(dir() / "dbus.log"));

    // The server answers once its null sink is there.
    if (!startAndWait(launchOf({"pipewire"}, "pipewire"), [&] {
            const auto nodes = commandOutput({"pw-cli", "ls", "Node"}, 2000, env);
            return nodes && nodes->find("node.name = \"null\"") != std::string::npos;
        }, kStartMs, "pipewire", dir() / "pipewire.log"))
        return fail(failure());

    // No stream plays before WirePlumber links it.
    m_linkingSince = Clock::now();
    m_wireplumber = std::make_unique<Process>(launchOf({"wireplumber"}, "wireplumber"));
    m_pulse = std::make_unique<Process>(launchOf({"pipewire-pulse"}, "pipewire-pulse"));
    // WirePlumber has taken charge once it made the null sink the default.
    if (!waitFor([&] {
            const auto meta = commandOutput({"pw-metadata", "0", "default.audio.sink"}, 2000, env);
            return meta && meta->find("null") != std::string::npos;
        }))
        return fail("wireplumber did not take charge:\n" + fileTail(dir() / "wireplumber.log"));
    if (!waitFor([&] { return runCommand({"pactl", "--server=" + serverString(), "info"}, 2000); }))
        return fail("pipewire-pulse did not answer:\n" + fileTail(dir() / "pipewire-pulse.log"));
    if (m_forceQuantum > 0 && !forceQuantum(m_forceQuantum))
        return fail("pw-metadata could not force the quantum");
    return true;
}

bool PipeWireServer::forceQuantum(int frames)
{
    return runCommand({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)}, 2000,
                      clientEnv());
}

void PipeWireServer::stopAll(int signal)
{
    // A process halted by pause() would not act on SIGTERM until it is continued.
    resume();
    // SIGKILL cannot be handled, so there is no tidy exit to allow time for.
    const int grace = signal == SIGKILL ? 0 : 2000;
    for (auto* p : {&m_pulse, &m_wireplumber}) {
        if (*p)
            (*p)->stop(signal, grace);
        // An empty pointer marks the process as gone, which lets stopAll() run twice and keeps
        // serverPids() from listing it.
        p->reset();
    }
    stopServer(signal, grace);
    if (m_bus)
        m_bus->stop(SIGTERM, 2000);
    m_bus.reset();
}

void PipeWireServer::kill()
{
    stopAll(SIGKILL);
}

bool PipeWireServer::restart()
{
    stopAll(SIGTERM);
    std::error_code ec;
    // Servers ended by kill() cannot remove their sockets, lock and pid files, so they are cleared
    // before the new ones launch.
    for (const char* stale : {"/pipewire-0", "/pipewire-0.lock", "/pulse/native", "/pulse/pid"})
        std::filesystem::remove(runtimeDir() + stale, ec);
    return start();
}

std::vector<pid_t> PipeWireServer::serverPids() const
{
    // The session bus is left out.
    std::vector<pid_t> pids;
    if (pid() > 0)
        pids.push_back(pid());
    for (const auto* p : {&m_wireplumber, &m_pulse})
        if (*p && (*p)->started())
            pids.push_back((*p)->pid());
    return pids;
}

void PipeWireServer::pause()
{
    // The check matters: ::kill with pid 0 signals the caller's whole process group, and with -1
    // nearly all processes. The `::` is needed because the member kill() hides the system call.
    if (pid() > 0)
        ::kill(pid(), SIGSTOP);
}

void PipeWireServer::resume()
{
    if (pid() > 0)
        ::kill(pid(), SIGCONT);
}

namespace {

testing_support::Launch recorder(const PipeWireServer& server, PipeWireServer::Recorder::Via via)
{
    using Via = PipeWireServer::Recorder::Via;
    testing_support::Launch launch;
    // Without a server the launch stays empty, with no command to run.
    if (!server.available())
        return launch;
    if (via == Via::Native) {
        // The longest latency there is, so that the recorder never sets the
        // graph's block size.
        // On the graph's own clock: at a real-time priority where the test
        // may give one, so that a loaded machine costs it no block.
        if (testing_support::runCommand({"chrt", "-f", "70", "true"}, 2000))
            launch.argv = {"chrt", "-f", "70"};
        const std::vector<std::string> record = {"pw-record", "--target", "null", "-P", "{ stream.capture.sink = true }", "--latency", "2048",
                       "--format", "f32", "--rate", "48000", "--channels", "2", "-"};
        // Appended after the chrt prefix if there is one, so chrt runs the recorder itself.
        launch.argv.insert(launch.argv.end(), record.begin(), record.end());
    } else {
        // "null.monitor" is the PulseAudio name for what the sink plays. The samples have the same
        // format as in the native branch.
        launch.argv = {"parec", "--server=" + server.serverString(), "-d", "null.monitor", "--format=float32le",
                       "--rate=48000", "--channels=2", "--raw", "--latency-msec=10"};
    }
    // Passed explicitly, so recording also works with ChildrenOnly, where this process's
    // environment is left alone.
    launch.environment = server.clientEnv();
    launch.stderrPath = server.dir() / "recorder.log";
    return launch;
}

} // namespace

PipeWireServer::Recorder::Recorder(PipeWireServer& server, Via via)
    : SinkRecording(recorder(server, via), server.dir().dir())
{
}
