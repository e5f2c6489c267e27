#include "tests/support/TestSound.h"
#include "tests/support/MissedBlocks.h"
#include "platform/media/OutputChoice.h"

#include <csignal>
#include <cstdlib>

namespace testing_support {

std::string SoundSetup::name() const
{
    if (server == PulseAudio)
        return "PulseAudio";
    return std::string(output == Native ? "PipeWireNative" : "PipeWirePulse") + (quantum ? std::to_string(quantum) : "");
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
    setenv("PLEJER_OUTPUT", setup.output == SoundSetup::Native ? "pipewire" : "pulse", 1);
}

TestSound::~TestSound()
{
    unsetenv("PLEJER_OUTPUT");
}

bool TestSound::installed() const
{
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
    for (const pid_t pid : m_pulse ? std::vector<pid_t>{m_pulse->pid()} : m_pipewire->serverPids())
        if (pid > 0)
            ::kill(pid, SIGSTOP);
}

void TestSound::goOn()
{
    for (const pid_t pid : m_pulse ? std::vector<pid_t>{m_pulse->pid()} : m_pipewire->serverPids())
        if (pid > 0)
            ::kill(pid, SIGCONT);
}

bool TestSound::restart()
{
    const bool restarted = m_pulse ? m_pulse->restart() : m_pipewire->restart();
    if (restarted && m_pipewire)
        MissedBlocks::graphRestarted();
    return restarted;
}

TestSound::Recorder::Recorder(TestSound& sound, Tap tap)
{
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
