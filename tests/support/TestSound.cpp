#include "tests/support/TestSound.h"
#include "tests/support/MissedBlocks.h"
#include "platform/media/output/PipeWireOutput.h"
#include "platform/media/output/PulseOutput.h"

#include "tests/support/Process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace testing_support {

std::string SoundSetup::name() const
{
    if (server == PulseAudio)
        return "PulseAudio";
    return std::string(output == Native ? "PipeWireNative" : "PipeWirePulse") + (quantum ? std::to_string(quantum) : "")
        + (switching ? "Switching" : "");
}

std::vector<SoundSetup> allSoundSetups()
{
    return {kPulseAudio, kPipeWireNative, kPipeWireNative2048, kPipeWirePulse, kPipeWirePulse2048};
}

TestSound::TestSound(const SoundSetup& setup) : m_setup(setup)
{
    if (setup.server == SoundSetup::PulseAudio) {
        m_pulse = std::make_unique<PulseServer>();
    } else {
        m_pipewire = std::make_unique<PipeWireServer>(setup.quantum);
    }
    // The variable belongs to the whole process, so the TestSound constructed last decides it, and
    // the destructor unsets it whatever it held before.
    setenv("PLEJER_OUTPUT", setup.output == SoundSetup::Native ? "pipewire" : "pulse", 1);
}

TestSound::~TestSound()
{
    unsetenv("PLEJER_OUTPUT");
}

bool TestSound::installed() const
{
    // Asks the class rather than the instance, so the answer does not depend on whether the start
    // worked.
    return m_pulse ? PulseServer::installed() : PipeWireServer::installed();
}

bool TestSound::available() const
{
    return m_pulse ? m_pulse->available() : m_pipewire->available();
}

std::string TestSound::failure() const
{
    return m_pulse ? m_pulse->failure() : m_pipewire->failure();
}

std::vector<std::string> TestSound::clientEnv() const
{
    std::vector<std::string> env = m_pulse ? m_pulse->clientEnv() : m_pipewire->clientEnv();
    env.push_back(std::string("PLEJER_OUTPUT=") + (m_setup.output == SoundSetup::Native ? "pipewire" : "pulse"));
    return env;
}

OutputFactory TestSound::outputFactory() const
{
    return m_setup.output == SoundSetup::Native ? OutputFactory(makePipeWireOutput) : OutputFactory(makePulseOutput);
}

std::string TestSound::pulseServerString() const
{
    return m_pulse ? m_pulse->serverString() : m_pipewire->serverString();
}

void TestSound::kill()
{
    if (m_pulse)
        m_pulse->kill();
    else
        m_pipewire->kill();
}

void TestSound::hang()
{
    // Only positive pids may pass: kill() with -1, which PrivateServer gives without a process,
    // signals every process it may reach, and 0 signals the caller's own group.
    for (const pid_t pid : m_pulse ? std::vector<pid_t>{m_pulse->pid()} : m_pipewire->serverPids())
        if (pid > 0)
            ::kill(pid, SIGSTOP);
}

bool TestSound::removeSinks()
{
    const std::vector<std::string> env = clientEnv();
    if (m_setup.server == SoundSetup::PulseAudio)
        return testing_support::commandOutput({"pactl", "unload-module", "module-null-sink"}, 5000, env).has_value();
    if (!testing_support::commandOutput({"pactl", "unload-module", "module-always-sink"}, 5000, env))
        return false;
    const std::string nodes = testing_support::commandOutput({"pw-cli", "ls", "Node"}, 5000, env).value_or("");
    // "id 33, type PipeWire:Interface:Node/3" heads each node's properties.
    std::istringstream lines(nodes);
    std::string id, last;
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("id "); at != std::string::npos && line.find("type PipeWire:Interface:Node") != std::string::npos)
            last = line.substr(at + 3, line.find(',', at) - at - 3);
        else if (line.find("node.name = \"null\"") != std::string::npos)
            id = last;
    }
    if (id.empty())
        return false;
    testing_support::commandOutput({"pw-cli", "destroy", id}, 5000, env);
    for (int i = 0; i < 100; ++i) {
        if (testing_support::commandOutput({"pw-cli", "ls", "Node"}, 5000, env).value_or("").find("Audio/Sink")
            == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void TestSound::goOn()
{
    for (const pid_t pid : m_pulse ? std::vector<pid_t>{m_pulse->pid()} : m_pipewire->serverPids())
        if (pid > 0)
            ::kill(pid, SIGCONT);
}

bool TestSound::restart()
{
    m_restartBegan = std::chrono::steady_clock::now();
    const bool restarted = m_pulse ? m_pulse->restart() : m_pipewire->restart();
    if (restarted && m_pipewire)
        MissedBlocks::graphRestarted();
    return restarted;
}

std::chrono::steady_clock::time_point TestSound::playableSince() const
{
    return m_pipewire ? m_pipewire->linkingSince() : m_restartBegan;
}

TestSound::Recorder::Recorder(TestSound& sound, Tap tap)
{
    // The tap matters on PulseAudio alone; PipeWire uses one recorder for both.
    if (sound.m_pulse && tap == Tap::SinkOutput)
        m_recording = std::make_unique<PulseServer::PipeRecorder>(*sound.m_pulse);
    else if (sound.m_pulse)
        m_recording = std::make_unique<PulseServer::Recorder>(*sound.m_pulse);
    else
        m_recording = std::make_unique<PipeWireServer::Recorder>(*sound.m_pipewire);
}

TestSound::Recorder::Recorder(PulseServer& server) : m_recording(std::make_unique<PulseServer::Recorder>(server)) {}

bool TestSound::Recorder::running() const
{
    return m_recording->running();
}

long long TestSound::Recorder::framesSoFar() const
{
    return m_recording->framesSoFar();
}

std::vector<float> TestSound::Recorder::samplesFrom(long long frame) const
{
    return m_recording->samplesFrom(frame);
}

std::vector<float> TestSound::Recorder::stop()
{
    return m_recording->stop();
}

}
