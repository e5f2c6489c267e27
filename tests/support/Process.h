#pragma once
// Child processes for tests and benchmarks. Each is started in a process
// group of its own, dies with the process that started it
// (PR_SET_PDEATHSIG), and is killed and reaped by its owner at the latest
// when the owner is destroyed. Every wait is bounded.
//
// Use from one thread: the death signal follows the thread that started the
// child.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct Launch {
    // argv[0] is looked up in PATH unless it holds a '/'.
    std::vector<std::string> argv;
    // "NAME=value" entries set or replace a variable of this process's
    // environment, a bare "NAME" removes it; with cleanEnvironment the
    // entries are the whole environment.
    std::vector<std::string> environment;
    bool cleanEnvironment = false;
    // Empty: this process's working folder.
    std::string workingDirectory;
    // stdout is written afresh, stderr appended to, so that restarts keep
    // the earlier log; when both name one file, both are appended to it.
    std::string stdoutPath = "/dev/null";
    std::string stderrPath = "/dev/null";
    // A descriptor of this process that the child gets as its fd 3, or -1.
    int passFd = -1;
};

class Process {
public:
    explicit Process(const Launch& launch);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False when the program was not found or fork() failed.
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // True until the process has ended (it is reaped here once it has).
    bool running();
    // Waits up to timeoutMs for the end; returns the wait status, or nothing
    // when it still runs.
    std::optional<int> wait(int timeoutMs);
    // The wait status once it has ended.
    std::optional<int> status() const { return m_status; }
    // True once it has ended with exit status 0.
    bool succeeded() const;
    // Sends `signal`, then SIGKILL to its group after graceMs, and reaps it.
    void stop(int signal, int graceMs);

    // What the ended process used, as the kernel reported at its reaping:
    // user and system CPU seconds of it and its threads, and its peak RSS.
    double cpuSeconds() const { return m_cpuSeconds; }
    long maxRssKiB() const { return m_maxRssKiB; }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    double m_cpuSeconds = 0;
    long m_maxRssKiB = 0;
};

// The full path of an executable in PATH, or empty.
std::string findExecutable(const std::string& name);

// Runs argv (bounded by timeoutMs); true when it exits with status 0.
bool runCommand(const std::vector<std::string>& argv, int timeoutMs,
                const std::vector<std::string>& environment = {});

// Runs argv (bounded by timeoutMs) and returns what it wrote to stdout, or
// nothing when it failed or ran too long.
std::optional<std::string> commandOutput(const std::vector<std::string>& argv, int timeoutMs,
                                         const std::vector<std::string>& environment = {});

// The last `bytes` of a text file (a server's log, for a failure message).
std::string fileTail(const std::string& path, size_t bytes = 2000);

}
