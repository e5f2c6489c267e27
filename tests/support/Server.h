#pragma once
// What every private server of the tests and benchmarks shares: a scratch
// folder of its own, the server process, a bounded wait until it answers, and
// the reason when it does not. A server class derives from it, builds its
// Launch and says how to ask whether the server answers.
//
// Servers are private: a test or benchmark starts its own, so that runs in
// parallel never share one. Use from one thread.

#include "tests/support/Process.h"
#include "tests/support/ScratchDir.h"

#include <functional>
#include <memory>
#include <string>

namespace testing_support {

class PrivateServer {
public:
    virtual ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // False when the server could not be started; failure() says why.
    bool available() const { return m_process != nullptr; }
    const std::string& failure() const { return m_failure; }
    // Throws std::runtime_error with failure() unless available().
    void require() const;
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    const ScratchDir& dir() const { return m_dir; }

protected:
    explicit PrivateServer(const std::string& prefix);

    // Starts the launch and calls `answers` every 20 ms until it returns
    // true (started), the process ends or timeoutMs passes (not started:
    // failure() then names `what` and ends with the tail of `log`).
    bool startAndWait(const Launch& launch, const std::function<bool()>& answers, int timeoutMs,
                      const std::string& what, const std::string& log);
    // Ends the server: `signal`, then SIGKILL after graceMs.
    void stopServer(int signal, int graceMs);
    void setFailure(const std::string& why) { m_failure = why; }
    Process* process() const { return m_process.get(); }

private:
    ScratchDir m_dir;
    std::unique_ptr<Process> m_process;
    std::string m_failure;
};

}

// In a test's SetUp or body: skips the test when `server`'s programs are not
// installed (its class's installed()), and fails it when they are but the
// server would not start.
#define PLEJER_NEED_SERVER(server)                                                  \
    do {                                                                           \
        if (!(server).installed())                                                 \
            GTEST_SKIP() << "not installed: " << (server).failure();               \
        ASSERT_TRUE((server).available()) << (server).failure();                   \
    } while (0)
