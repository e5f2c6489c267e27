#include "tests/support/PulseServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string findExecutable(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

// Starts argv[0] (looked up in PATH) with the given environment overrides and
// stdout/stderr sent to the given files. Everything the child needs is built
// before fork(), since the test process has threads.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envOverrides,
            const std::string& stdoutPath, const std::string& stderrPath)
{
    const std::string exe = findExecutable(argv.at(0));
    if (exe.empty())
        return -1;

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& o : envOverrides)
            overridden |= o.substr(0, o.find('=')) == key;
        if (!overridden)
            env.push_back(entry);
    }
    env.insert(env.end(), envOverrides.begin(), envOverrides.end());

    std::vector<char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (const auto& e : env)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;

    // Child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0)
        dup2(in, 0);
    int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0)
        dup2(out, 1);
    int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0)
        dup2(err, 2);
    execve(exe.c_str(), cargv.data(), cenv.data());
    _exit(127);
}

// Waits up to timeoutMs for pid to exit; returns its wait status or -1.
int waitFor(pid_t pid, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void killAndReap(pid_t pid, int signal, int graceMs)
{
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    if (waitFor(pid, graceMs) == -1) {
        ::kill(pid, SIGKILL);
        waitFor(pid, 5000);
    }
}

} // namespace

bool runCommand(const std::vector<std::string>& argv, int timeoutMs)
{
    const pid_t pid = spawn(argv, {}, "/dev/null", "/dev/null");
    if (pid <= 0)
        return false;
    const int status = waitFor(pid, timeoutMs);
    if (status == -1) {
        killAndReap(pid, SIGKILL, 1000);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
    m_pid = spawn(argv, env, "/dev/null", m_dir + "/server.log");
    if (m_pid <= 0) {
        m_pid = -1;
        m_skipReason = "cannot start pulseaudio";
        return false;
    }
    // pactl reads PULSE_SERVER from our environment, which may not be set yet.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (runCommand({"pactl", "--server=" + serverString(), "info"}, 2000))
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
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
    if (m_pid > 0)
        killAndReap(m_pid, SIGTERM, 3000);
    m_pid = -1;
}

void PulseServer::kill()
{
    if (m_pid > 0)
        killAndReap(m_pid, SIGKILL, 0);
    m_pid = -1;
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
    m_pid = spawn({"parec", "--server=" + server.serverString(), "-d", "null.monitor",
                   "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                   "--latency-msec=10"},
                  {}, m_path, server.m_dir + "/parec.log");
    if (m_pid <= 0) {
        m_pid = -1;
        return;
    }
    // The null sink plays silence while idle, so the file grows once parec runs.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (framesSoFar() == 0) {
        if (Clock::now() >= deadline) {
            killAndReap(m_pid, SIGKILL, 0);
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

PulseServer::Recorder::~Recorder()
{
    if (m_pid > 0)
        killAndReap(m_pid, SIGKILL, 0);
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

std::vector<float> PulseServer::Recorder::stop()
{
    if (m_pid > 0)
        killAndReap(m_pid, SIGINT, 3000);
    m_pid = -1;
    std::vector<float> samples;
    std::ifstream in(m_path, std::ios::binary);
    if (!in)
        return samples;
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<size_t>(in.tellg());
    in.seekg(0);
    samples.resize(bytes / sizeof(float) / 2 * 2);
    in.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}
