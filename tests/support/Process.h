#pragma once
// Child processes for tests. Each is started in a process group of its own,
// dies with the test process (PR_SET_PDEATHSIG), and is killed and reaped by
// its owner at the latest when the owner is destroyed. Every wait is bounded.
//
// Use from one thread (the test's): the death signal follows the thread that
// started the child.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct Launch {
    // argv[0] is looked up in PATH unless it holds a '/'.
    std::vector<std::string> argv;
    // "NAME=value" entries; on top of this process's environment, or the
    // whole environment when cleanEnvironment is set.
    std::vector<std::string> environment;
    bool cleanEnvironment = false;
    // Empty: this process's working folder.
    std::string workingDirectory;
    std::string stdoutPath = "/dev/null";
    // Appended to, so that restarts keep the earlier log.
    std::string stderrPath = "/dev/null";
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
    // Sends `signal`, then SIGKILL after graceMs, and reaps the process.
    void stop(int signal, int graceMs);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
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

}
