#include "platform/media/output/OutputChoice.h"
#include "platform/media/output/PipeWireOutput.h"
#include "platform/media/output/PulseOutput.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace {

// A daemon answers its first round trip, and sets up a stream, within a few
// ms; one that accepted the connection but is stopped never does.
constexpr int kProbeMs = 1000;

// Whether a PipeWire daemon's socket is there, looked for as every client
// looks for it (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR,
// USERPROFILE): with none, no daemon can answer and the probe's context (its
// configuration and plugins, about half a MiB) is not worth making.
bool pipeWireSocketThere()
{
    if (std::getenv("PIPEWIRE_REMOTE"))
        return true;
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir)
        dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir)
        dir = std::getenv("USERPROFILE");
    struct stat st {};
    return dir && stat((std::string(dir) + "/pipewire-0").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Chooses on the command thread, at the first open(), so that making it
// never waits; then passes everything on to the output chosen.
class DesktopOutput final : public AudioOutput {
public:
    void open(const AudioFormat& format, SampleSource& source, OutputListener& listener) override
    {
        if (!m_chosen)
            choose();
        m_chosen->open(format, source, listener);
    }
    void prepare() override
    {
        if (!m_chosen)
            choose();
        m_chosen->prepare();
    }
    void start() override
    {
        if (m_chosen)
            m_chosen->start();
    }
    int64_t drop() override { return m_chosen ? m_chosen->drop() : 0; }
    void close() override
    {
        if (m_chosen)
            m_chosen->close();
    }
    void setMediaName(const std::string& name) override
    {
        m_name = name;
        if (m_chosen)
            m_chosen->setMediaName(name);
    }
    void setInteractive(bool interactive) override
    {
        m_interactive = interactive;
        if (m_chosen)
            m_chosen->setInteractive(interactive);
    }
    int64_t playedFrames() override
    {
        std::lock_guard lock(m_mutex);
        return m_chosen ? m_chosen->playedFrames() : 0;
    }
    void abandon() override
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
        if (m_chosen)
            m_chosen->abandon();
    }

private:
    void take(std::unique_ptr<AudioOutput> output)
    {
        output->setMediaName(m_name);
        if (m_interactive)
            output->setInteractive(*m_interactive);
        std::unique_ptr<AudioOutput> old;
        {
            std::lock_guard lock(m_mutex);
            old = std::exchange(m_chosen, std::move(output));
            if (m_abandoned)
                m_chosen->abandon();
        }
    }

    void choose()
    {
        const auto requested = requestedOutput();
        if (requested) {
            take(*requested == OutputKind::PipeWire ? makePipeWireOutput() : makePulseOutput());
            return;
        }
        if (!pipeWireSocketThere()) {
            take(makePulseOutput());
            return;
        }
        auto native = std::make_unique<PipeWireOutput>();
        PipeWireOutput* probe = native.get();
        take(std::move(native));
        if (!probe->connect(kProbeMs))
            take(makePulseOutput());
    }

    // Set on the command thread only; the mutex keeps it for the other
    // threads' calls while it changes.
    std::unique_ptr<AudioOutput> m_chosen;
    std::mutex m_mutex;
    bool m_abandoned = false;
    std::string m_name;
    std::optional<bool> m_interactive;
};

} // namespace

std::optional<OutputKind> requestedOutput()
{
    const char* value = std::getenv("PLEJER_OUTPUT");
    if (!value)
        return std::nullopt;
    if (std::strcmp(value, "pipewire") == 0)
        return OutputKind::PipeWire;
    if (std::strcmp(value, "pulse") == 0)
        return OutputKind::Pulse;
    return std::nullopt;
}

std::unique_ptr<AudioOutput> makeDesktopOutput()
{
    return std::make_unique<DesktopOutput>();
}

OutputKind desktopOutputKind()
{
    if (const auto kind = requestedOutput())
        return *kind;
    return pipeWireSocketThere() && pipeWireAnswers(kProbeMs) ? OutputKind::PipeWire : OutputKind::Pulse;
}
