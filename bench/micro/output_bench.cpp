// CPU time and wake-ups of playing through PulseOutput, for a few server-side
// buffer lengths: the figures behind PulseOutput's default buffer.
//
// Plays 2 s of a stereo 48 kHz sine through a private PulseAudio server (null
// sink) per iteration and reports, per second of audio, the process's CPU time
// (getrusage, all threads) and its voluntary context switches, which count the
// times the output's thread went to sleep and woke again.

#include "platform/media/output/PulseOutput.h"
#include "tests/support/PulseServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int64_t kFrames = 2 * kRate;

class Tone : public SampleSource {
public:
    Tone() : m_samples(static_cast<size_t>(kFrames) * 2)
    {
        for (int64_t i = 0; i < kFrames; ++i)
            m_samples[2 * i] = m_samples[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kRate));
    }
    int64_t pull(float* dst, int64_t maxFrames) override
    {
        const int64_t pos = m_pos.load();
        const int64_t n = std::min(maxFrames, kFrames - pos);
        std::copy_n(m_samples.begin() + pos * 2, n * 2, dst);
        m_pos = pos + n;
        return n;
    }
    bool exhausted() const override { return m_pos.load() == kFrames; }

private:
    std::vector<float> m_samples;
    std::atomic<int64_t> m_pos{0};
};

class WaitingListener : public OutputListener {
public:
    void outputDrained() override
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
        m_cond.notify_all();
    }
    void outputLost(OutputFault, const std::string&) override { outputDrained(); }
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_done; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
};

double cpuSeconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
        + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_PlayTwoSeconds(benchmark::State& state)
{
    static PulseServer server;
    if (!server.available()) {
        state.SkipWithError(server.skipReason().c_str());
        return;
    }
    // A monitor client keeps the null sink rendering in real time, as a device would.
    static PulseServer::Recorder keepAlive(server);

    double cpu = 0;
    long switches = 0;
    for (auto _ : state) {
        Tone tone;
        WaitingListener listener;
        PulseOutput output;
        output.setBufferMs(static_cast<int>(state.range(0)));
        output.open({2, kRate}, tone, listener);
        rusage before {};
        getrusage(RUSAGE_SELF, &before);
        output.start();
        if (!listener.wait()) {
            state.SkipWithError("the output did not drain within 10 s");
            return;
        }
        rusage after {};
        getrusage(RUSAGE_SELF, &after);
        output.close();
        cpu += cpuSeconds(after) - cpuSeconds(before);
        switches += after.ru_nvcsw - before.ru_nvcsw;
    }
    const double audioSeconds = 2.0 * static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_s"] = 1000 * cpu / audioSeconds;
    state.counters["wakeups_per_s"] = static_cast<double>(switches) / audioSeconds;
}

BENCHMARK(BM_PlayTwoSeconds)->Arg(30)->Arg(120)->Arg(500)->Arg(1000)->Arg(2000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
