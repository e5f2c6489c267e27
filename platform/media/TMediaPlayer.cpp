#include "platform/media/TMediaPlayer.h"
#include "platform/media/DecoderFactory.h"
#include "platform/media/EMCIDeviceError.h"
#include "platform/media/MediaDevice.h"

#include <algorithm>
#include <utility>

TMediaPlayer::TMediaPlayer(QWidget* parent) : QWidget(parent), m_outputFactory(makePulseOutput)
{
    setFocusPolicy(Qt::NoFocus);
    hide();
}

TMediaPlayer::~TMediaPlayer()
{
    m_device.reset();
    m_output.reset();
}

void TMediaPlayer::setOutputFactory(OutputFactory factory)
{
    m_outputFactory = std::move(factory);
    m_newFactory = true;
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
    ++m_generation;
    m_device.reset();
    m_mode = mpNotReady;
    if (askNotify)
        postNotify(nvSuccessful);
}

std::unique_ptr<MediaDevice> TMediaPlayer::makeDevice(const QString& name, AudioOutput& output)
{
    std::unique_ptr<Decoder> decoder = openDecoder(name.toStdString());
    const quint64 generation = ++m_generation;
    // Called on the output's thread, and only until the device closes the
    // output; the queued call is dropped if the component is gone by the
    // time it would be delivered.
    auto ended = [this, generation](bool failed, int64_t run) {
        QMetaObject::invokeMethod(
            this, [this, generation, run, failed] { onDeviceEnded(generation, run, failed); },
            Qt::QueuedConnection);
    };
    return std::make_unique<MediaDevice>(std::move(decoder), output, ended);
}

void TMediaPlayer::Open()
{
    // The close of a previous device consumes the request; the open then asks for none.
    bool ask = false;
    if (m_device)
        closeDevice(consumeRequest(Ask::IfRequested));
    else
        ask = consumeRequest(Ask::IfRequested);
    if (std::exchange(m_newFactory, false))
        m_output.reset();
    try {
        if (!m_output)
            m_output = m_outputFactory();
        m_device = makeDevice(m_fileName, *m_output);
    } catch (const EMCIDeviceError&) {
        if (ask)
            postNotify(nvFailure);
        throw;
    }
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

// The sound server went away while the device was idle. If it answers
// again, a new device on a new output takes over where the old one stood;
// if not, the lost device and its output stay as they are.
bool TMediaPlayer::reopenLost()
{
    std::unique_ptr<AudioOutput> output = m_outputFactory();
    std::unique_ptr<MediaDevice> device;
    try {
        device = makeDevice(m_openName, *output);
    } catch (const EMCIDeviceError&) {
        return false;
    }
    device->setPositionFrame(std::min(m_device->positionFrame(), device->lengthFrames()));
    m_device = std::move(device);  // the old device lets go of the lost output
    m_output = std::move(output);
    return true;
}

void TMediaPlayer::startPlaying(bool ask)
{
    if (m_device->lost() && !reopenLost()) {
        // No server to play to: the play fails at once instead of
        // "playing" in silence.
        m_mode = mpStopped;
        if (ask)
            postNotify(nvFailure);
        return;
    }
    m_device->play(m_device->positionFrame());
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
        m_device->setPositionFrame(0);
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
    m_device->halt();
    const int64_t frame = std::clamp<int64_t>(msToFrames(std::max<int64_t>(ms, 0), m_device->format().sampleRate), 0,
                                              m_device->lengthFrames());
    m_device->setPositionFrame(frame);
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

// The device's play ended by itself. Stale reports, of a device since closed
// or of a play since halted, are ignored.
void TMediaPlayer::onDeviceEnded(quint64 generation, int64_t run, bool failed)
{
    if (generation != m_generation || !m_device || m_mode != mpPlaying || run != m_device->run())
        return;
    // A play that ended, also by a decoding error, lets its last frames be
    // heard; only a lost output has nothing left to play.
    if (m_device->lost())
        m_device->halt();
    else
        m_device->settleAtEnd();
    m_mode = mpStopped;
    if (std::exchange(m_playNotifyOutstanding, false))
        postNotify(failed ? nvFailure : nvSuccessful);
}
