#pragma once
// The command thread of one output: the only thread that calls its commands
// (open, start, drop, close). Anyone posts jobs; they run one at a time, in
// the order they fall due. The thread rule is written once, in AudioOutput.h.

#include "platform/media/format/AudioOutput.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class OutputThread {
public:
    using Clock = std::chrono::steady_clock;
    using Job = std::function<void(AudioOutput&)>;

    explicit OutputThread(std::unique_ptr<AudioOutput> output);
    // Runs every job still queued (delayed ones at once), giving them
    // kGraceMs before it abandons the output so that its waits end, then
    // destroys the output. Returns within about kGraceMs whatever the server
    // does.
    ~OutputThread();
    OutputThread(const OutputThread&) = delete;
    OutputThread& operator=(const OutputThread&) = delete;

    // Any thread. Runs `job` after every job already due.
    void post(Job job) { postAt(Clock::now(), std::move(job)); }
    // Any thread. Runs `job` no earlier than `due` (earlier while the thread
    // winds down).
    void postAt(Clock::time_point due, Job job);
    // True while the thread winds down: a job that retries should give up.
    bool stopping() const;

    // Any thread, for what the interface allows there (playedFrames).
    AudioOutput& output() { return *m_output; }

    // Waits until no job is queued or running, at most `timeout`; for tests.
    bool waitIdle(std::chrono::milliseconds timeout);

    static constexpr int kGraceMs = 150;

private:
    struct Entry {
        Clock::time_point due;
        uint64_t order;
        Job job;
    };
    void run();

    std::unique_ptr<AudioOutput> m_output;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_jobs;   // unsorted; the earliest (due, order) runs next
    uint64_t m_nextOrder = 0;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
};
