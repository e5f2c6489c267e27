#include "platform/media/core/TMediaPlayer.h"
#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/format/MediaBackend.h"
#include "platform/media/core/MediaDevice.h"
#include "platform/media/core/OutputThread.h"
#include "platform/widgets/FileNames.h"

#include <QFileInfo>

#include <algorithm>
#include <mutex>
#include <utility>

// The component's address for the output's threads: cleared, under its
// mutex, before the component goes, so that no post reaches a dead object.
struct TMediaPlayer::Mailbox {
    std::mutex mutex;
    TMediaPlayer* target = nullptr;

    template <class F>
    void post(F&& f)
    {
        std::lock_guard lock(mutex);
        if (target)
            QMetaObject::invokeMethod(target, std::forward<F>(f), Qt::QueuedConnection);
    }
};

TMediaPlayer::TMediaPlayer(QWidget* parent)
    : QWidget(parent), m_outputFactory([] { return mediaBackend().makeDesktopOutput(); }), m_serverWait(kDefaultServerWait),
      m_mailbox(std::make_shared<Mailbox>())
{
    m_mailbox->target = this;
    setFocusPolicy(Qt::NoFocus);
    hide();
}

TMediaPlayer::~TMediaPlayer()
{
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->target = nullptr;
    }
    if (m_device)
        m_device->close();
    m_device.reset();
    m_output.reset();
}

void TMediaPlayer::setOutputFactory(OutputFactory factory)
{
    m_outputFactory = std::move(factory);
    m_newFactory = true;
}

void TMediaPlayer::setInteractive(bool interactive)
{
    if (m_interactive == interactive)
        return;
    m_interactive = interactive;
    if (m_output)
        m_output->post([interactive](AudioOutput& out) { out.setInteractive(interactive); });
}

void TMediaPlayer::prepareOutput()
{
    if (m_device)
        return;
    try {
        ensureOutput();
    } catch (const EMCIDeviceError&) {
        return;   // no media module: the open reports it
    }
    m_output->post([](AudioOutput& out) { out.prepare(); });
}

// Makes the output, anew after a new factory, with the last hint.
void TMediaPlayer::ensureOutput()
{
    if (std::exchange(m_newFactory, false))
        m_output.reset();
    if (m_output)
        return;
    m_output = std::make_unique<OutputThread>(m_outputFactory());
    if (const std::optional<bool> interactive = m_interactive)
        m_output->post([on = *interactive](AudioOutput& out) { out.setInteractive(on); });
}

bool TMediaPlayer::waitForOutput(std::chrono::milliseconds timeout)
{
    return !m_output || m_output->waitIdle(timeout);
}

bool TMediaPlayer::consumeRequest(Ask ask)
{
    const std::optional<bool> request = std::exchange(m_notifyRequest, std::nullopt);
    return ask == Ask::UnlessRefused ? request.value_or(true) : request.value_or(false);
}

void TMediaPlayer::postNotify(TMPNotifyValues value)
{
    QMetaObject::invokeMethod(
        this,
        [this, value] {
            m_notifyValue = value;
            dispatchEvent(OnNotify, this);
        },
        Qt::QueuedConnection);
}

// A command that interrupts playing ends the play's notification as aborted.
void TMediaPlayer::abortPlayNotify()
{
    if (std::exchange(m_playNotifyOutstanding, false))
        postNotify(nvAborted);
}

void TMediaPlayer::requireDevice() const
{
    if (!m_device)
        throw EMCIDeviceError("No MCI device open");
}

void TMediaPlayer::closeDevice(bool askNotify)
{
    abortPlayNotify();
    m_device->close();
    m_device.reset();
    m_mode = mpNotReady;
    if (askNotify)
        postNotify(nvSuccessful);
}

void TMediaPlayer::Open()
{
    // The close of a previous device consumes the request; the open then asks for none.
    bool ask = false;
    if (m_device)
        closeDevice(consumeRequest(Ask::IfRequested));
    else
        ask = consumeRequest(Ask::IfRequested);
    std::unique_ptr<Decoder> decoder;
    try {
        decoder = mediaBackend().openDecoder(fileNameBytes(m_fileName).toStdString());
    } catch (const EMCIDeviceError&) {
        if (ask)
            postNotify(nvFailure);
        throw;
    }
    ensureOutput();
    m_output->post([name = QFileInfo(m_fileName).fileName().toStdString()](AudioOutput& out) {
        out.setMediaName(name);
    });
    MediaDevice::Events events;
    events.ended = [mailbox = m_mailbox](uint64_t command, bool failed) {
        mailbox->post([mailbox, command, failed] { mailbox->target->onDeviceEnded(command, failed); });
    };
    events.stuck = [mailbox = m_mailbox](uint64_t command, const OutputError& error) {
        const OutputFault fault = error.fault();
        const QString text = QString::fromStdString(error.what());
        mailbox->post([mailbox, command, fault, text] { mailbox->target->onDeviceStuck(command, fault, text); });
    };
    m_device = MediaDevice::make(std::move(decoder), *m_output, std::move(events), m_serverWait);
    m_openName = m_fileName;
    m_mode = mpStopped;
    if (ask)
        postNotify(nvSuccessful);
}

void TMediaPlayer::Close()
{
    const bool ask = consumeRequest(Ask::IfRequested);
    if (m_device)
        closeDevice(ask);
    else if (ask)
        postNotify(nvSuccessful);
}

void TMediaPlayer::startPlaying(bool ask)
{
    m_device->startPlay();
    m_mode = mpPlaying;
    m_playNotifyOutstanding = ask;
}

void TMediaPlayer::Play()
{
    requireDevice();
    const bool ask = consumeRequest(Ask::UnlessRefused);
    if (m_mode == mpPlaying) {
        if (ask) {
            if (m_playNotifyOutstanding)
                postNotify(nvSuperseded);
            m_playNotifyOutstanding = true;
        }
        return;
    }
    if (m_autoRewind && m_device->positionFrame() >= m_device->lengthFrames())
        m_device->seek(0);
    startPlaying(ask);
}

void TMediaPlayer::Pause()
{
    requireDevice();
    if (m_mode == mpPlaying) {
        const bool ask = consumeRequest(Ask::IfRequested);
        abortPlayNotify();
        m_device->halt();
        m_mode = mpPaused;
        if (ask)
            postNotify(nvSuccessful);
    } else if (m_mode == mpPaused) {
        startPlaying(consumeRequest(Ask::UnlessRefused));
    }
}

void TMediaPlayer::Stop()
{
    requireDevice();
    const bool ask = consumeRequest(Ask::IfRequested);
    abortPlayNotify();
    m_device->halt();
    m_mode = mpStopped;
    if (ask)
        postNotify(nvSuccessful);
}

void TMediaPlayer::setPosition(int64_t ms)
{
    requireDevice();
    const bool ask = consumeRequest(Ask::IfRequested);
    abortPlayNotify();
    const int64_t frame = std::clamp<int64_t>(msToFrames(std::max<int64_t>(ms, 0), m_device->format().sampleRate), 0,
                                              m_device->lengthFrames());
    m_device->seek(frame);
    m_mode = mpStopped;
    if (ask)
        postNotify(nvSuccessful);
}

TMediaPlayer::TMPModes TMediaPlayer::Mode() const
{
    return m_device ? m_mode : mpNotReady;
}

int64_t TMediaPlayer::Position() const
{
    if (!m_device)
        return 0;
    const int rate = m_device->format().sampleRate;
    const int64_t length = m_device->lengthFrames();
    const int64_t frame = std::min(m_device->positionFrame(), length);
    int64_t ms = framesToMs(frame, rate);
    // While playing, the position reaches the length only once the play has
    // ended, never in the last millisecond before it.
    if (m_mode == mpPlaying && ms >= framesToMs(length, rate))
        ms = std::max<int64_t>(0, ms - 1);
    return ms;
}

int64_t TMediaPlayer::Length() const
{
    requireDevice();
    return framesToMs(m_device->lengthFrames(), m_device->format().sampleRate);
}

bool TMediaPlayer::lengthKnown() const
{
    return m_device && m_device->lengthFrames() != MediaDevice::kUnknownLength;
}

// A report of the device's play under way. Stale ones, of a device since
// closed or of a play since halted, name another command than its last.
bool TMediaPlayer::isCurrentPlay(uint64_t command) const
{
    return m_device && m_mode == mpPlaying && command == m_device->lastCommand();
}

// The play ended by itself.
void TMediaPlayer::onDeviceEnded(uint64_t command, bool failed)
{
    if (!isCurrentPlay(command))
        return;
    // A play that ended, also by a decoding error, lets its last frames be
    // heard.
    m_device->settleAtEnd();
    m_mode = mpStopped;
    if (std::exchange(m_playNotifyOutstanding, false))
        postNotify(failed ? nvFailure : nvSuccessful);
}

// The play cannot go on. A failure that every entry would meet alike (the
// sound server's) leaves the entry paused where it was heard, so that the
// player does not run through the playlist one failure at a time; only a
// format the output cannot play ends the play as failed.
void TMediaPlayer::onDeviceStuck(uint64_t command, OutputFault fault, const QString& text)
{
    if (!isCurrentPlay(command))
        return;
    m_device->settleStuck();
    m_mode = fault == OutputFault::Unplayable ? mpStopped : mpPaused;
    if (std::exchange(m_playNotifyOutstanding, false))
        postNotify(nvFailure);
    const std::string name = QFileInfo(m_openName).fileName().toStdString();
    std::string message = "cannot play " + name + ": ";
    switch (fault) {
    case OutputFault::NoServer:
        message += "no sound server is running (PipeWire or PulseAudio); start one and press Play";
        break;
    case OutputFault::NotAnswering:
        message += "the sound server (PipeWire or PulseAudio) does not answer; restart it and press Play";
        break;
    case OutputFault::NoDevice:
        message += "there is no sound output device (the sound server has no speakers, headphones or other output); "
                   "connect or enable one and press Play";
        break;
    case OutputFault::Refused:
        message += text.toStdString() + "; press Play to try again";
        break;
    case OutputFault::Unplayable:
        message += text.toStdString();
        break;
    }
    showException(EMCIDeviceError(message));
}
