/*
 * Starts a server process, polls until it answers and stops it. A set m_process is what
 * available() reports, so each failed start resets it and leaves the reason in m_failure.
 */
#include "tests/support/Server.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace testing_support {

PrivateServer::PrivateServer(const std::string& prefix) : m_dir(prefix) {}

PrivateServer::~PrivateServer()
{
    // Runs before the members are destroyed, so the server is stopped before its folder is
    // removed.
    stopServer(SIGTERM, 3000);
}

void PrivateServer::require() const
{
    if (!available())
        throw std::runtime_error(m_failure);
}

bool PrivateServer::startAndWait(const Launch& launch, const std::function<bool()>& answers, int timeoutMs,
                                 const std::string& what, const std::string& log)
{
    m_process = std::make_unique<Process>(launch);
    if (!m_process->started()) {
        m_process.reset();
        m_failure = "cannot start " + launch.argv.at(0);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers()) {
            m_failure.clear();
            return true;
        }
        // A process that has ended cannot answer any more.
        if (!m_process->running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopped before the log is read, so the tail can hold its last output.
    stopServer(SIGTERM, 3000);
    m_failure = what + " did not answer within " + std::to_string(timeoutMs / 1000) + " s:\n" + fileTail(log);
    return false;
}

void PrivateServer::stopServer(int signal, int graceMs)
{
    if (m_process)
        m_process->stop(signal, graceMs);
    m_process.reset();
}

}
