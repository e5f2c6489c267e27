#pragma once
// Child processes of the benchmark and what they cost: CPU time and memory
// read from /proc, with nanosecond precision where the kernel gives it.

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// Starts argv[0] (looked up in PATH) with `env` added to (or replacing in) this
// process's environment, stdin from /dev/null and stdout/stderr appended to
// `logPath`. With passFd >= 0, that descriptor becomes the child's fd 3.
// The child dies with the benchmark (PR_SET_PDEATHSIG). Returns -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& logPath, int passFd = -1);

struct Exit {
    bool exited = false;      // false: still running when the wait ended
    int status = 0;           // wait status
    double cpuSeconds = 0;    // user + system of the child and its threads (wait4)
    long maxRssKiB = 0;
};
// Waits up to timeoutMs for the child to end; reaps it.
Exit waitChild(pid_t pid, int timeoutMs);
// SIGTERM, then SIGKILL after graceMs; reaps.
void endChild(pid_t pid, int graceMs = 2000);

// A process's CPU time at one moment: the sum of its live threads' run time
// (schedstat, ns) and the process total in clock ticks, which also holds the
// threads that have ended.
struct CpuSample {
    int64_t threadsNs = 0;
    int64_t ticks = 0;
    std::set<int> tids;
};
CpuSample sampleCpu(pid_t pid);
// CPU seconds between two samples: the precise figure when every thread of
// `a` still lives in `b`, the tick figure (10 ms resolution) otherwise.
double cpuBetween(const CpuSample& a, const CpuSample& b);

// VmHWM (peak resident set) and VmRSS of a live process, in KiB; -1 if unknown.
long peakRssKiB(pid_t pid);
long rssKiB(pid_t pid);

// CLOCK_MONOTONIC in seconds (the clock libpulse's rtclock uses).
double now();
void sleepFor(double seconds);

// A fresh folder under `parent`, removed with its content on destruction.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& parent = "/tmp", const std::string& prefix = "pjb");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}
