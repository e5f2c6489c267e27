#include "platform/media/core/OutputThread.h"

#include <algorithm>

OutputThread::OutputThread(std::unique_ptr<AudioOutput> output) : m_output(std::move(output))
{
    m_thread = std::thread([this] { run(); });
}

OutputThread::~OutputThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
    }
    if (!waitIdle(std::chrono::milliseconds(kGraceMs)))
        m_output->abandon();
    {
        std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    }
    m_thread.join();
    m_output.reset();
}

void OutputThread::postAt(Clock::time_point due, Job job)
{
    std::lock_guard lock(m_mutex);
    m_jobs.push_back({due, m_nextOrder++, std::move(job)});
    m_changed.notify_all();
}

bool OutputThread::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

bool OutputThread::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_jobs.empty() && !m_running; });
}

void OutputThread::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            if (m_stopping)
                return;
            m_changed.wait(lock);
            continue;
        }
        auto next = std::min_element(m_jobs.begin(), m_jobs.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (!m_stopping && next->due > Clock::now()) {
            m_changed.wait_until(lock, next->due);
            continue;
        }
        Job job = std::move(next->job);
        m_jobs.erase(next);
        m_running = true;
        lock.unlock();
        job(*m_output);
        job = nullptr;   // what the job holds (a device) goes here, not under the lock
        lock.lock();
        m_running = false;
        m_changed.notify_all();
    }
}
