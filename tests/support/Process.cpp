/*
 * Starts child programs with fork() and execve() and keeps one state for each: m_status stays
 * empty until the child is reaped. running() is the one place that reaps; wait() polls it and
 * stop() goes through both, so once a status is stored no further signal goes to that pid.
 * runCommand() and commandOutput() wrap a Process for a single bounded run and rely on its
 * destructor to end a child that overran.
 */
#include "tests/support/Process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

std::string keyOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

bool sets(const std::string& entry)
{
    return entry.find('=') != std::string::npos;
}

// Starts the launch's program. Everything the child needs is built before
// fork(), since the test process has threads.
pid_t spawn(const Launch& launch)
{
    const std::string& program = launch.argv.at(0);
    const std::string exe = program.find('/') != std::string::npos ? program : findExecutable(program);
    if (exe.empty() || access(exe.c_str(), X_OK) != 0)
        return -1;

    std::vector<std::string> env;
    if (!launch.cleanEnvironment) {
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool overridden = false;
            // Names are compared without their values, so both "LANG=C" and a bare "LANG" drop the
            // inherited LANG here; the loop below adds only the first form back, which is how a
            // bare name removes a variable.
            for (const auto& o : launch.environment)
                overridden |= keyOf(o) == keyOf(entry);
            if (!overridden)
                env.push_back(entry);
        }
    }
    for (const auto& e : launch.environment)
        if (sets(e))
            env.push_back(e);

    std::vector<char*> cargv;
    for (const auto& a : launch.argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (const auto& e : env)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    const char* workDir = launch.workingDirectory.empty() ? nullptr : launch.workingDirectory.c_str();
    const char* outPath = launch.stdoutPath.c_str();
    const char* errPath = launch.stderrPath.c_str();
    const bool oneLog = launch.stdoutPath == launch.stderrPath;
    const int passFd = launch.passFd;

    // Read before fork(): a parent that dies before prctl() takes effect causes no death signal,
    // but getppid() then differs from this value and the child exits.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;

    // Child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // Makes the child the leader of a group numbered like its own pid, which is what kill(-m_pid)
    // in stop() addresses.
    setpgid(0, 0);
    if (workDir && chdir(workDir) != 0)
        _exit(127);
    // dup2() leaves close-on-exec off on the copy, but does nothing when both numbers are 3, so
    // there the flag is cleared by hand. This comes before 0 to 2 are replaced, while a passFd in
    // that range still means the caller's descriptor.
    if (passFd >= 0) {
        if (passFd == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(passFd, 3);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0)
        dup2(in, 0);
    int out = open(outPath, O_WRONLY | O_CREAT | (oneLog ? O_APPEND : O_TRUNC), 0600);
    if (out >= 0)
        dup2(out, 1);
    int err = oneLog ? out : open(errPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0)
        dup2(err, 2);
    execve(exe.c_str(), cargv.data(), cenv.data());
    // Reached only when execve() fails: fork() has succeeded by then, so started() is true and the
    // failure shows as exit status 127.
    _exit(127);
}

} // namespace

Process::Process(const Launch& launch)
{
    m_pid = spawn(launch);
    if (m_pid <= 0)
        m_pid = -1;
}

Process::~Process()
{
    stop(SIGKILL, 0);
}

bool Process::running()
{
    if (m_pid <= 0 || m_status)
        return false;
    int status = 0;
    rusage usage {};
    const pid_t r = wait4(m_pid, &status, WNOHANG, &usage);
    if (r == m_pid) {
        m_status = status;
        m_cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        m_maxRssKiB = usage.ru_maxrss;
    } else if (r < 0) {
        // The child cannot be waited for. Storing -1 ends the polling, and as WIFEXITED(-1) is
        // false, succeeded() stays false.
        m_status = -1;
    }
    return !m_status;
}

std::optional<int> Process::wait(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // running() is asked before the clock, so a timeout of 0 still reaps a child that has ended. A
    // Process that never started leaves the loop at once with an empty status, the same result as
    // a time-out.
    while (running()) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return m_status;
}

bool Process::succeeded() const
{
    return m_status && WIFEXITED(*m_status) && WEXITSTATUS(*m_status) == 0;
}

void Process::stop(int signal, int graceMs)
{
    if (!running())
        return;
    ::kill(m_pid, signal);
    if (wait(graceMs))
        return;
    // The whole group: whatever the process started goes with it.
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    wait(5000);
}

std::string findExecutable(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

bool runCommand(const std::vector<std::string>& argv, int timeoutMs, const std::vector<std::string>& environment)
{
    Launch launch;
    launch.argv = argv;
    launch.environment = environment;
    Process process(launch);
    process.wait(timeoutMs);
    return process.succeeded();
}

std::optional<std::string> commandOutput(const std::vector<std::string>& argv, int timeoutMs,
                                         const std::vector<std::string>& environment)
{
    char path[] = "/tmp/plejer-output-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return std::nullopt;
    close(fd);
    // Declared outside the block, whose end destroys the Process: a child that overran is killed
    // before the file is read and removed.
    std::optional<int> status;
    {
        Launch launch;
        launch.argv = argv;
        launch.environment = environment;
        launch.stdoutPath = path;
        Process process(launch);
        status = process.wait(timeoutMs);
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::nullopt;
    return text;
}

std::string fileTail(const std::string& path, size_t bytes)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file of 5000 bytes with a limit of 2000 gives those from offset 3000; one that cannot be
    // opened gives an empty text.
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}
