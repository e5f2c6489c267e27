/*
 * Starts child processes, waits for them or ends them, and reads what they cost. spawn prepares
 * its strings before the fork and hands back a pid, which waitChild or endChild then reaps;
 * sampleCpu and the memory readers need the process still alive, while the totals for its whole
 * life arrive with the reaping. Deadlines use now(), so setting the wall clock does not move them.
 */
#include "bench/Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

// A name with a slash is returned unchecked, so a wrong path shows up only as the child's exit
// code 127. Otherwise the first match in PATH order wins; no match gives an empty string, which
// spawn turns into -1.
std::string findExecutable(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& logPath, int passFd)
{
    const std::string exe = findExecutable(argv.at(0));
    if (exe.empty())
        return -1;
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The key keeps its '=' so that HOME does not match HOMEX: with env {"HOME=/x", "LANG"},
        // HOME=/root is replaced, LANG=C is dropped and HOMEX=1 is kept.
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& o : env)
            replaced |= o.compare(0, key.size(), key) == 0 || o == key.substr(0, key.size() - 1);
        if (!replaced)
            entries.push_back(entry);
    }
    for (const std::string& o : env)
        if (o.find('=') != std::string::npos)   // a bare NAME removes the variable
            entries.push_back(o);
    // These pointers lead into argv and entries, so entries must be complete by now: growth would
    // move its strings. Building the arrays after the fork would allocate in the child, which can
    // hang on a lock that another thread held.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : entries)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child: async-signal-safe calls only.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no signal would come; the changed parent pid
    // reveals that.
    if (getppid() != parent)
        _exit(127);
    setpgid(0, 0);
    if (passFd >= 0) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared by hand; a real copy starts without it.
        if (passFd == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(passFd, 3);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0)
        dup2(in, 0);
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    execve(exe.c_str(), cargv.data(), cenv.data());
    _exit(127);
}

Exit waitChild(pid_t pid, int timeoutMs)
{
    Exit result;
    const double deadline = now() + timeoutMs / 1000.0;
    for (;;) {
        int status = 0;
        rusage usage {};
        const pid_t r = wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) {
            result.exited = true;
            result.status = status;
            result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            result.maxRssKiB = usage.ru_maxrss;
            return result;
        }
        // Checked after the poll, so even a timeout of 0 looks once. A negative r is an error,
        // such as a pid that is no child of this process, and more polling would not help.
        if (r < 0 || now() >= deadline)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void endChild(pid_t pid, int graceMs)
{
    // spawn gives -1 on failure, and kill() takes 0 or -1 to mean many processes, this one's own
    // group included.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!waitChild(pid, graceMs).exited) {
        kill(pid, SIGKILL);
        waitChild(pid, 5000);
    }
}

CpuSample sampleCpu(pid_t pid)
{
    CpuSample s;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* dir = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::istringstream line(readText(base + "/task/" + e->d_name + "/schedstat"));
            int64_t ns = 0;
            if (line >> ns) {
                s.threadsNs += ns;
                s.tids.insert(std::atoi(e->d_name));
            }
        }
        closedir(dir);
    }
    const std::string stat = readText(base + "/stat");
    // The process name stands in brackets and may itself hold spaces or ')', so counting starts
    // after the last one: in "7 (a) b) S 1", close + 2 lands on S, field 3.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        // Fields from 3 (state) on; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> f; ++i)
            if (i >= 14)
                s.ticks += std::atoll(f.c_str());
    }
    return s;
}

double cpuBetween(const CpuSample& a, const CpuSample& b)
{
    bool survived = !a.tids.empty();
    for (int tid : a.tids)
        survived &= b.tids.count(tid) == 1;
    // A thread that ended takes its nanoseconds out of the sum in `b`, while the ticks keep them.
    // If all survived, 1e9 ns rising to 2.5e9 gives 1.5 s; if not, 200 ticks rising to 250 at 100
    // per second give 0.5 s.
    if (survived)
        return double(b.threadsNs - a.threadsNs) / 1e9;
    return double(b.ticks - a.ticks) / double(sysconf(_SC_CLK_TCK));
}

namespace {
long statusField(pid_t pid, const std::string& name)
{
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}
}

long peakRssKiB(pid_t pid) { return statusField(pid, "VmHWM"); }
long rssKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

double now()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void sleepFor(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

ScratchDir::ScratchDir(const std::string& parent, const std::string& prefix)
{
    std::filesystem::create_directories(parent);
    // mkdtemp replaces the X's in place, so this string must be writable and holds the real path
    // afterwards.
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder in " + parent + ": " + std::strerror(errno));
    m_path = pattern;
}

ScratchDir::~ScratchDir()
{
    // With an error_code a failed removal does not throw out of the destructor; what could not be
    // removed stays.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}
