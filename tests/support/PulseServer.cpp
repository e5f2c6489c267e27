#include "tests/support/PulseServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>

using testing_support::findExecutable;
using testing_support::Process;
using testing_support::runCommand;

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

bool PulseServer::installed()
{
    return !findExecutable("pulseaudio").empty() && !findExecutable("pactl").empty()
        && !findExecutable("parec").empty();
}

PulseServer::PulseServer()
{
    if (!installed()) {
        m_skipReason = "pulseaudio, pactl or parec is not installed";
        return;
    }
    char tmpl[] = "/tmp/plejer-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) {
        m_skipReason = std::string("cannot make a temporary directory: ") + std::strerror(errno);
        return;
    }
    m_dir = tmpl;
    std::filesystem::create_directories(m_dir + "/runtime");
    std::filesystem::create_directories(m_dir + "/home/.config");
    chmod((m_dir + "/runtime").c_str(), 0700);
    if (start())
        setenv("PULSE_SERVER", serverString().c_str(), 1);
}

PulseServer::~PulseServer()
{
    stopProcess();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

std::string PulseServer::serverString() const
{
    return "unix:" + m_dir + "/native";
}

bool PulseServer::start()
{
    const std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
        "--system=false", "--use-pid-file=no", "--log-target=stderr",
        "--load=module-null-sink sink_name=null rate=48000 channels=2 format=float32le",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_dir + "/native",
    };
    const std::vector<std::string> env = {
        "HOME=" + m_dir + "/home",
        "XDG_RUNTIME_DIR=" + m_dir + "/runtime",
        "XDG_CONFIG_HOME=" + m_dir + "/home/.config",
        "PULSE_SERVER=" + serverString(),
    };
    testing_support::Launch launch;
    launch.argv = argv;
    launch.environment = env;
    launch.stderrPath = m_dir + "/server.log";
    m_process = std::make_unique<Process>(launch);
    if (!m_process->started()) {
        m_process.reset();
        m_skipReason = "cannot start pulseaudio";
        return false;
    }
    // pactl reads PULSE_SERVER from our environment, which may not be set yet.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (runCommand({"pactl", "--server=" + serverString(), "info"}, 2000))
            return true;
        if (!m_process->running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopProcess();
    std::ifstream log(m_dir + "/server.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.size() > 2000)
        text = text.substr(text.size() - 2000);
    m_skipReason = "pulseaudio did not answer within 10 s:\n" + text;
    return false;
}

void PulseServer::stopProcess()
{
    if (m_process)
        m_process->stop(SIGTERM, 3000);
    m_process.reset();
}

void PulseServer::kill()
{
    if (m_process)
        m_process->stop(SIGKILL, 0);
    m_process.reset();
}

bool PulseServer::restart()
{
    stopProcess();
    std::error_code ec;
    std::filesystem::remove(m_dir + "/native", ec);
    return start();
}

PulseServer::Recorder::Recorder(PulseServer& server)
{
    if (!server.available())
        return;
    m_path = server.m_dir + "/recording-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".raw";
    testing_support::Launch launch;
    launch.argv = {"parec", "--server=" + server.serverString(), "-d", "null.monitor", "--format=float32le",
                   "--rate=48000", "--channels=2", "--raw", "--latency-msec=10"};
    launch.stdoutPath = m_path;
    launch.stderrPath = server.m_dir + "/parec.log";
    m_process = std::make_unique<Process>(launch);
    if (!m_process->started()) {
        m_process.reset();
        return;
    }
    // The null sink plays silence while idle, so the file grows once parec runs.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (framesSoFar() == 0) {
        if (Clock::now() >= deadline) {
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
