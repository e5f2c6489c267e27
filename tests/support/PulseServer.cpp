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
    std::filesystem::remove(dir() / "native", ec);
    return start();
}

PulseServer::Recorder::Recorder(PulseServer& server)
{
    if (!server.available())
        return;
    m_path = server.dir() / ("recording-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".raw");
    testing_support::Launch launch;
    launch.argv = {"parec", "--server=" + server.serverString(), "-d", "null.monitor", "--format=float32le",
                   "--rate=48000", "--channels=2", "--raw", "--latency-msec=10"};
    launch.stdoutPath = m_path;
    launch.stderrPath = server.dir() / "parec.log";
    m_process = std::make_unique<Process>(launch);
    if (!m_process->started()) {
        m_process.reset();
        return;
    }
    // The null sink plays silence while idle, so the file grows once parec runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (framesSoFar() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            m_process.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

PulseServer::Recorder::~Recorder()
{
    m_process.reset();
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
}

long long PulseServer::Recorder::framesSoFar() const
{
    struct stat st {};
    if (m_path.empty() || stat(m_path.c_str(), &st) != 0)
        return 0;
    return st.st_size / static_cast<long long>(2 * sizeof(float));
}

std::vector<float> PulseServer::Recorder::samplesFrom(long long frame) const
{
    std::vector<float> samples;
    const long long frames = framesSoFar() - frame;
    std::ifstream in(m_path, std::ios::binary);
    if (frames <= 0 || !in)
        return samples;
    in.seekg(static_cast<std::streamoff>(frame * 2 * sizeof(float)));
    samples.resize(static_cast<size_t>(frames) * 2);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    samples.resize(static_cast<size_t>(in.gcount()) / sizeof(float) / 2 * 2);
    return samples;
}

std::vector<float> PulseServer::Recorder::stop()
{
    if (m_process)
        m_process->stop(SIGINT, 3000);
    m_process.reset();
    return samplesFrom(0);
}
