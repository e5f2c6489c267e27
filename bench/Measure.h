#pragma once
// What the benchmark's child processes cost: CPU time and memory read from
// /proc, with nanosecond precision where the kernel gives it, and the clock.
// The children themselves are started with testing_support::Process.

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace bench {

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

// Measures every run at the same time, each on a thread of its own, and
// returns once all are done; a run that throws keeps the text in its `error`.
template <class Run, class Measure>
void sideBySide(std::vector<Run>& runs, Measure measure)
{
    std::vector<std::thread> threads;
    for (Run& r : runs)
        threads.emplace_back([&measure, &r] {
            try {
                measure(r);
            } catch (const std::exception& e) {
                r.error = e.what();
            }
        });
    for (auto& t : threads)
        t.join();
}

}
