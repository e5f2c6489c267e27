/*
 * Turns snapshots of a process's /proc files into CPU seconds and memory figures. A caller samples
 * before and after a span and passes both, oldest first, to cpuBetween, which chooses between
 * nanoseconds per thread and clock ticks per process. The files of a process that has gone read as
 * empty text, which leaves the sums at zero and the memory figures at -1.
 */
#include "bench/Measure.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace bench {

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

CpuSample sampleCpu(pid_t pid)
{
    CpuSample s;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* dir = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            // A thread can end between readdir and this read; the text is then empty, the parse
            // fails and neither its time nor its tid is counted.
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
    // Without a tid in `a` the thread sums have no base, so the tick figure is used.
    bool survived = !a.tids.empty();
    for (int tid : a.tids)
        survived &= b.tids.count(tid) == 1;
    if (survived)
        return double(b.threadsNs - a.threadsNs) / 1e9;
    return double(b.ticks - a.ticks) / double(sysconf(_SC_CLK_TCK));
}

namespace {
long statusField(pid_t pid, const std::string& name)
{
    // The match includes the colon, so a longer field name does not match. atol stops at the unit:
    // "VmRSS:  5120 kB" gives 5120.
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

}
