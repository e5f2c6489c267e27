#include "platform/media/core/MediaDevice.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {
constexpr int64_t kChunkFrames = 4096;
constexpr int kRingSeconds = 2;
constexpr int kPrefillMs = 250;
constexpr auto kPrefillTimeout = std::chrono::seconds(2);
constexpr auto kRetryInterval = std::chrono::milliseconds(100);
// After the end is reported, the output takes the last frames out of the ring
// at the pace of playing; the command thread waits at most this for it.
constexpr auto kPlayOutTimeout = std::chrono::milliseconds(250);

int64_t ringFrames(const AudioFormat& f)
{
    return std::max<int64_t>(int64_t(f.sampleRate) * kRingSeconds, 4 * kChunkFrames);
}
}

std::shared_ptr<MediaDevice> MediaDevice::make(std::unique_ptr<Decoder> decoder, OutputThread& output, Events events,
                                               std::chrono::milliseconds serverWait)
{
    std::shared_ptr<MediaDevice> device(new MediaDevice(std::move(decoder), output, std::move(events), serverWait));
    output.post([device](AudioOutput& out) { device->openOutput(out); });
    return device;
}

MediaDevice::MediaDevice(std::unique_ptr<Decoder> decoder, OutputThread& output, Events events,
                         std::chrono::milliseconds serverWait)
    : m_decoder(std::move(decoder)), m_thread(output), m_events(std::move(events)), m_serverWait(serverWait),
      m_format(m_decoder->format()),
      m_ring(m_format.channels, ringFrames(m_format))
{
    m_decodeThread = std::thread([this] { decodeLoop(); });
}

MediaDevice::~MediaDevice()
{
    {
        std::lock_guard lock(m_decodeMutex);
        m_quit = true;
        m_decodeWanted = false;
        m_decodeChanged.notify_all();
    }
    m_decodeThread.join();
}

// --- decoding thread ---------------------------------------------------------------

void MediaDevice::decodeLoop()
{
    std::vector<float> chunk(size_t(kChunkFrames) * m_format.channels);
    const int64_t fadeInFrames = std::max<int64_t>(1, int64_t(m_format.sampleRate) * kFadeMs / 1000);
    const auto fullWait = std::chrono::milliseconds(1000 * ringFrames(m_format) / 4 / m_format.sampleRate + 1);
    int64_t handled = 0;

    std::unique_lock lock(m_decodeMutex);
    for (;;) {
        m_decoding = false;
        m_decodeChanged.notify_all();
        m_decodeChanged.wait(lock, [&] { return m_quit || (m_decodeWanted && m_decodeRequested != handled); });
        if (m_quit)
            return;
        m_decoding = true;
        handled = m_decodeRequested;
        const int64_t from = m_seekTo;
        lock.unlock();

        m_ring.reset();
        m_decodeFailed = false;
        m_decodedUpTo = from;
        const bool sought = m_decoder->seek(from);
        m_eof = !sought;
        if (!sought) {
            m_decodeFailed = true;
            m_endFrame = from;
        }

        lock.lock();
        m_decodeSought = handled;
        m_decodeChanged.notify_all();

        int64_t pending = 0, offset = 0, faded = from > 0 ? 0 : fadeInFrames;
        bool last = false;
        while (sought && m_decodeWanted && !m_quit) {
            lock.unlock();
            if (pending == 0) {
                const Decoder::ReadResult r = m_decoder->read(chunk.data(), kChunkFrames);
                for (int64_t f = 0; f < r.frames && faded < fadeInFrames; ++f, ++faded) {
                    const float gain = float(faded + 1) / float(fadeInFrames);
                    for (int c = 0; c < m_format.channels; ++c)
                        chunk[f * m_format.channels + c] *= gain;
                }
                pending = r.frames;
                offset = 0;
                if (r.status != Decoder::Status::Ok) {
                    last = true;
                    m_decodeFailed = r.status == Decoder::Status::Error;
                }
            }
            const int64_t n = m_ring.push(chunk.data() + offset * m_format.channels, pending);
            offset += n;
            pending -= n;
            m_decodedUpTo += n;
            if (m_decodedUpTo > m_maxDecoded)
                m_maxDecoded = m_decodedUpTo.load();
            lock.lock();
            if (pending == 0 && last) {
                m_endFrame = m_decodedUpTo.load();
                m_eof = true;
                m_decodeChanged.notify_all();
                break;
            }
            m_decodeChanged.notify_all();   // the prefill wait watches the ring
            if (pending > 0)
                m_decodeChanged.wait_for(lock, fullWait, [&] { return !m_decodeWanted || m_quit; });
        }
    }
}

// --- command thread ----------------------------------------------------------------

void MediaDevice::startDecoding(int64_t from)
{
    stopDecoding();
    m_decodeFrom = from;
    m_ringTouched = false;
    std::lock_guard lock(m_decodeMutex);
    m_seekTo = from;
    ++m_decodeRequested;
    m_decodeWanted = true;
    m_decodeChanged.notify_all();
}

void MediaDevice::stopDecoding()
{
    m_decodeFrom = -1;
    std::unique_lock lock(m_decodeMutex);
    m_decodeWanted = false;
    m_decodeChanged.notify_all();
    m_decodeChanged.wait(lock, [&] { return !m_decoding; });
}

// Until the run's seek is done and a quarter second is decoded (or all
// there is), at most kPrefillTimeout.
bool MediaDevice::waitPrefill()
{
    const int64_t prefill = int64_t(m_format.sampleRate) * kPrefillMs / 1000;
    std::unique_lock lock(m_decodeMutex);
    return m_decodeChanged.wait_for(lock, kPrefillTimeout, [&] {
        return m_quit || (m_decodeSought == m_decodeRequested && (m_eof || m_ring.available() >= prefill));
    });
}

void MediaDevice::publish(uint64_t command, int64_t frame, bool playing)
{
    std::lock_guard lock(m_publishMutex);
    m_doneCommand = command;
    m_donePosition = frame;
    m_donePlaying = playing;
}

void MediaDevice::openOutput(AudioOutput& out)
{
    // Most opens are followed by a play from the start: it finds the ring full.
    startDecoding(0);
    try {
        ++m_opens;
        out.open(m_format, *this, *this);
        m_outputOpen = true;
    } catch (const EMCIDeviceError&) {
        // No server now: the first play tries again and reports.
        m_outputOpen = false;
    }
}

// Opens the output if need be, decodes from `from` and starts. On a failure
// of the server, tries again until `deadline`, then reports the play stuck.
// `afterLoss`: a play going on after the server was lost, whose new server
// may refuse a stream for a moment (just started, its sinks not yet there).
bool MediaDevice::startOutput(AudioOutput& out, int64_t play, int64_t from, OutputThread::Clock::time_point deadline,
                              bool afterLoss)
{
    m_outputPlay = play;
    m_played = true;
    m_endReported = false;
    m_resumeFrame = from;
    const uint64_t command = m_jobCommand;
    publish(command, from, false);
    try {
        if (!m_outputOpen) {
            ++m_opens;
            out.open(m_format, *this, *this);
            m_outputOpen = true;
        }
        if (m_decodeFrom != from || m_ringTouched)
            startDecoding(from);
        waitPrefill();
        m_startedAt = from;
        out.start();
        m_outputStarted = true;
        publish(command, from, true);
        return true;
    } catch (const EMCIDeviceError& e) {
        // Only a play going on after a loss waits: its server may be coming
        // back (and refuse streams, or have no sink yet, for a moment). A
        // first play has nothing to wait for; every failure is reported at
        // once, before the output is let go (which may itself take a while
        // on a hung server).
        const auto* error = dynamic_cast<const OutputError*>(&e);
        const OutputError failure = error ? *error : OutputError(OutputFault::Refused, e.what());
        const auto now = OutputThread::Clock::now();
        const OutputFault fault = failure.fault();
        const bool mayPass = afterLoss
            && (fault == OutputFault::NoServer || fault == OutputFault::Refused || fault == OutputFault::NoDevice);
        const bool retry = mayPass && now < deadline && !m_thread.stopping();
        if (!retry)
            m_events.stuck(play, failure);
        stopDecoding();
        if (m_outputOpen)
            out.close();
        m_outputOpen = false;
        if (retry) {
            m_thread.postAt(now + kRetryInterval, [self = shared_from_this(), command, play, deadline, afterLoss](AudioOutput& o) {
                if (self->m_jobCommand == command && !self->m_finished)
                    self->startOutput(o, play, self->m_resumeFrame, deadline, afterLoss);
            });
        }
        return false;
    }
}

void MediaDevice::playJob(AudioOutput& out, int64_t play, uint64_t command)
{
    m_jobCommand = command;
    // Closed since (Next pressed again while the server keeps the command
    // thread waiting): nothing to start.
    if (m_closing)
        return;
    if (m_outputStarted) {
        m_resumeFrame = std::min(m_startedAt + out.drop(), m_decodedUpTo.load());
        m_outputStarted = false;
    }
    startOutput(out, play, m_resumeFrame, OutputThread::Clock::now() + m_serverWait);
}

void MediaDevice::haltJob(AudioOutput& out, uint64_t command)
{
    m_jobCommand = command;
    if (m_outputStarted) {
        m_resumeFrame = std::min(m_startedAt + out.drop(), m_decodedUpTo.load());
        m_outputStarted = false;
    }
    stopDecoding();
    publish(command, m_resumeFrame, false);
}

// The server went away (or the stream failed, or the server does not
// answer) under the output opened as `open`: it is let go whatever command
// came since (a pause that reached the output after the loss finds nothing
// to stop). A play goes on from the last frame heard on a new connection as
// soon as one answers; one that a hung server holds up is reported at once.
void MediaDevice::lostJob(AudioOutput& out, uint64_t open, const OutputError& error)
{
    if (open != m_opens || m_finished || !m_outputOpen)
        return;
    const bool wasPlaying = m_outputStarted;
    const bool hung = error.fault() == OutputFault::NotAnswering;
    if (wasPlaying && hung)
        m_events.stuck(m_outputPlay, error);
    if (wasPlaying)
        m_resumeFrame = std::min(m_startedAt + out.playedFrames(), m_decodedUpTo.load());
    m_outputStarted = false;
    stopDecoding();
    out.close();
    m_outputOpen = false;
    publish(m_jobCommand, m_resumeFrame, false);
    if (wasPlaying && !hung)
        startOutput(out, m_outputPlay, m_resumeFrame, OutputThread::Clock::now() + m_serverWait, true);
}

// --- UI thread -----------------------------------------------------------------------

void MediaDevice::startPlay()
{
    if (m_closed)
        return;
    m_estimate = positionFrame();
    const int64_t play = ++m_playNumber;
    const uint64_t command = ++m_command;
    m_playing = true;
    m_thread.post([self = shared_from_this(), play, command](AudioOutput& out) { self->playJob(out, play, command); });
}

void MediaDevice::halt()
{
    if (!m_playing || m_closed)
        return;
    m_estimate = positionFrame();
    m_playing = false;
    const uint64_t command = ++m_command;
    m_thread.post([self = shared_from_this(), command](AudioOutput& out) { self->haltJob(out, command); });
}

void MediaDevice::seek(int64_t frame)
{
    if (m_closed)
        return;
    halt();
    m_estimate = frame;
    const uint64_t command = ++m_command;
    m_thread.post([self = shared_from_this(), command, frame](AudioOutput&) {
        self->m_jobCommand = command;
        self->m_resumeFrame = frame;
        self->publish(command, frame, false);
    });
}

void MediaDevice::settleAtEnd()
{
    if (m_closed)
        return;
    m_playing = false;
    m_estimate = lengthFrames();
    const uint64_t command = ++m_command;
    m_thread.post([self = shared_from_this(), command](AudioOutput&) {
        self->m_jobCommand = command;
        // Not dropped: the output plays its last frames out, once it has
        // taken them all from the ring.
        if (self->m_outputStarted) {
            std::unique_lock lock(self->m_decodeMutex);
            self->m_decodeChanged.wait_for(lock, kPlayOutTimeout, [&] { return self->exhausted(); });
        }
        self->m_outputStarted = false;
        self->stopDecoding();
        self->m_resumeFrame = self->lengthFrames();
        self->publish(command, self->m_resumeFrame, false);
    });
}

void MediaDevice::settleStuck()
{
    m_estimate = positionFrame();
    m_playing = false;
}

void MediaDevice::close()
{
    if (std::exchange(m_closed, true))
        return;
    m_closing = true;
    m_playing = false;
    m_thread.post([self = shared_from_this()](AudioOutput& out) {
        self->m_finished = true;
        if (self->m_outputOpen)
            out.close();
        self->m_outputOpen = self->m_outputStarted = false;
        self->stopDecoding();
    });
}

// A halted device shows where the halt found it; the fade that follows
// (a few ms) is heard but not shown, and the next play starts after it.
int64_t MediaDevice::positionFrame() const
{
    if (!m_playing)
        return m_estimate;
    std::lock_guard lock(m_publishMutex);
    if (m_doneCommand != m_command)
        return m_estimate;
    if (!m_donePlaying)
        return m_donePosition;
    return std::min(m_donePosition + m_thread.output().playedFrames(), m_decodedUpTo.load());
}

// What decoding found counts once a play has started: the decoding that an
// open begins ahead of the first play leaves the length the file tells.
int64_t MediaDevice::lengthFrames() const
{
    const bool played = m_played;
    const int64_t end = m_endFrame;
    if (played && end >= 0)
        return end;
    // The decoder may learn the file's length while it plays.
    const int64_t fileLength = m_decoder->lengthFrames();
    if (fileLength == Decoder::kUnknownLength)
        return kUnknownLength;
    return played ? std::max(fileLength, m_maxDecoded.load()) : fileLength;
}

// --- output threads --------------------------------------------------------------------

int64_t MediaDevice::pull(float* dst, int64_t maxFrames)
{
    m_ringTouched = true;
    return m_ring.pull(dst, maxFrames);
}

bool MediaDevice::exhausted() const
{
    return m_eof && m_ring.available() == 0;
}

void MediaDevice::outputDrained()
{
    if (!m_endReported.exchange(true))
        m_events.ended(m_outputPlay, m_decodeFailed);
}

void MediaDevice::outputLost(OutputFault fault, const std::string& reason)
{
    const uint64_t open = m_opens;
    OutputError error(fault, reason);
    m_thread.post([self = shared_from_this(), open, error](AudioOutput& out) { self->lostJob(out, open, error); });
}
