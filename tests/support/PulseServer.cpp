#include "tests/support/PulseServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using testing_support::findExecutable;
using testing_support::Process;
using testing_support::runCommand;

bool PulseServer::installed()
{
    return !findExecutable("pulseaudio").empty() && !findExecutable("pactl").empty()
        && !findExecutable("parec").empty();
}

PulseServer::PulseServer(Clients clients) : PrivateServer("plejer-pulse")
{
    if (!installed()) {
        setFailure("pulseaudio, pactl or parec is not installed");
        return;
    }
    // Made before start(), whose environment points HOME and the XDG variables at them; the
    // runtime folder is for its owner only, as the XDG convention asks.
    std::filesystem::create_directories(dir() / "runtime");
    std::filesystem::create_directories(dir() / "home/.config");
    chmod((dir() / "runtime").c_str(), 0700);
    if (start() && clients == ThisProcess)
        setenv("PULSE_SERVER", serverString().c_str(), 1);
}

PulseServer::~PulseServer() = default;

std::string PulseServer::serverString() const
{
    return "unix:" + dir() / "native";
}

std::vector<std::string> PulseServer::clientEnv() const
{
    return {"PULSE_SERVER=" + serverString()};
}

bool PulseServer::pactl(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {"pactl", "--server=" + serverString()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, 5000);
}

bool PulseServer::start()
{
    testing_support::Launch launch;
    // -n skips the default startup script, so the null sink loaded here is the one that becomes
    // the default. Idle exit is off and clients cannot ask the server to quit. Without
    // daemonizing, the launched process is the server itself, so a signal sent to it reaches the
    // server.
    launch.argv = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
        "--system=false", "--use-pid-file=no", "--log-target=stderr",
        "--load=module-null-sink sink_name=null rate=48000 channels=2 format=float32le",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir() / "native",
    };
    launch.environment = {
        "HOME=" + dir() / "home",
        "XDG_RUNTIME_DIR=" + dir() / "runtime",
        "XDG_CONFIG_HOME=" + dir() / "home/.config",
        "PULSE_SERVER=" + serverString(),
    };
    launch.stderrPath = dir() / "server.log";
    // pactl is told the server, since PULSE_SERVER may not be set yet.
    return startAndWait(launch, [this] { return runCommand({"pactl", "--server=" + serverString(), "info"}, 2000); },
                        10000, "pulseaudio", dir() / "server.log");
}

void PulseServer::kill()
{
    stopServer(SIGKILL, 0);
}

bool PulseServer::restart()
{
    stopServer(SIGTERM, 3000);
    std::error_code ec;
    // After kill() the old socket file still lies here; with it gone, a socket at this path is the
    // new server's. The error code keeps a failed removal from throwing.
    std::filesystem::remove(dir() / "native", ec);
    return start();
}

namespace {

// The null sink renders as far ahead as its monitor's reader asks (parec's
// latency) and takes none of that back: a drop's rewrite that starts closer
// to the heard frame than that is cut, not faded, in the recording. At 10 ms
// that left the output's rewrite margin (PulseOutput::kRewriteMarginMs)
// about a millisecond to spare; at 5 ms it has five.
testing_support::Launch parec(const PulseServer& server)
{
    testing_support::Launch launch;
    if (!server.available())
        return launch;
    launch.argv = {"parec", "--server=" + server.serverString(), "-d", "null.monitor", "--format=float32le",
                   "--rate=48000", "--channels=2", "--raw", "--latency-msec=5"};
    launch.stderrPath = server.dir() / "parec.log";
    return launch;
}

testing_support::Launch pipeSink(PulseServer& server)
{
    testing_support::Launch launch;
    const std::string fifo = server.dir() / "sink.fifo";
    // The module is loaded first, since it creates the fifo that cat reads, and only then made the
    // default sink. If either step fails, argv stays empty.
    if (!server.available()
        || !server.pactl({"load-module", "module-pipe-sink", "sink_name=pipe", "file=" + fifo, "format=float32le",
                          "rate=48000", "channels=2", "use_system_clock_for_timing=yes"})
        || !server.pactl({"set-default-sink", "pipe"}))
        return launch;
    launch.argv = {"cat", fifo};
    launch.stderrPath = server.dir() / "pipe.log";
    return launch;
}

} // namespace

PulseServer::Recorder::Recorder(PulseServer& server) : SinkRecording(parec(server), server.dir().dir()) {}

PulseServer::PipeRecorder::PipeRecorder(PulseServer& server) : SinkRecording(pipeSink(server), server.dir().dir()) {}
