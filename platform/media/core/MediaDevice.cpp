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

// The last command id given, over every device, so that an id alone tells a
// device's report from one of a device since closed.
std::atomic<uint64_t> g_lastCommand{0};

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
        m_run = Run::Quit;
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

    std::unique_lock lock(m_decodeMutex);
    for (;;) {
        m_decodeChanged.wait(lock, [&] { return m_run == Run::Asked || m_run == Run::Quit; });
        if (m_run == Run::Quit)
            return;
        m_run = Run::Seeking;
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
        if (m_run == Run::Seeking)
            m_run = sought ? Run::Filling : Run::Idle;
        m_decodeChanged.notify_all();

        int64_t pending = 0, offset = 0, faded = from > 0 ? 0 : fadeInFrames;
        bool last = false;
        while (m_run == Run::Filling) {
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
                if (m_run == Run::Filling)
                    m_run = Run::Idle;
                break;
            }
            m_decodeChanged.notify_all();   // the prefill wait watches the ring
            if (pending > 0)
                m_decodeChanged.wait_for(lock, fullWait, [&] { return m_run != Run::Filling; });
        }
        if (m_run == Run::Stop)
            m_run = Run::Idle;
        m_decodeChanged.notify_all();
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
    m_run = Run::Asked;
    m_decodeChanged.notify_all();
}

void MediaDevice::stopDecoding()
{
    m_decodeFrom = -1;
    std::unique_lock lock(m_decodeMutex);
    if (m_run == Run::Asked)
        m_run = Run::Idle;
    else if (m_run == Run::Seeking || m_run == Run::Filling)
        m_run = Run::Stop;
    m_decodeChanged.notify_all();
    m_decodeChanged.wait(lock, [&] { return m_run == Run::Idle; });
}

// Until the run's seek is done and a quarter second is decoded (or all
// there is), at most kPrefillTimeout.
bool MediaDevice::waitPrefill()
{
    const int64_t prefill = int64_t(m_format.sampleRate) * kPrefillMs / 1000;
    std::unique_lock lock(m_decodeMutex);
    return m_decodeChanged.wait_for(lock, kPrefillTimeout, [&] {
        return m_run != Run::Asked && m_run != Run::Seeking && (m_eof || m_ring.available() >= prefill);
    });
}

void MediaDevice::publish(uint64_t command, int64_t position, bool playing)
{
    std::lock_guard lock(m_stateMutex);
    m_state = {command, position, playing};
}

MediaDevice::State MediaDevice::state() const
{
    std::lock_guard lock(m_stateMutex);
    return m_state;
}

// Forgets a loss that an earlier open reported (AudioOutput.h).
void MediaDevice::open(AudioOutput& out)
{
    m_outputLost = false;
    out.open(m_format, *this, *this);
    m_outputOpen = true;
}

void MediaDevice::openOutput(AudioOutput& out)
{
    // Most opens are followed by a play from the start: it finds the ring full.
    startDecoding(0);
    try {
        open(out);
    } catch (const EMCIDeviceError&) {
        // No server now (the output stays closed): the first play tries
        // again and reports.
    }
}

// Opens the output if need be, decodes from `from` and starts. On a failure
// of the server, tries again until `deadline`, then reports the play stuck.
// `afterLoss`: a play going on after the server was lost, whose new server
// may refuse a stream for a moment (just started, its sinks not yet there).
bool MediaDevice::startOutput(AudioOutput& out, uint64_t command, int64_t from,
                              OutputThread::Clock::time_point deadline, bool afterLoss)
{
    m_played = true;
    m_endReported = false;
    publish(command, from, false);
    try {
        if (!m_outputOpen)
            open(out);
        if (m_decodeFrom != from || m_ringTouched)
            startDecoding(from);
        waitPrefill();
        out.start();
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
            m_events.stuck(command, failure);
        stopDecoding();
        if (m_outputOpen)
            out.close();
        m_outputOpen = false;
        if (retry) {
            m_thread.postAt(now + kRetryInterval, [self = shared_from_this(), command, deadline, afterLoss](AudioOutput& o) {
                if (self->m_state.command == command && !self->m_closed)
                    self->startOutput(o, command, self->m_state.position, deadline, afterLoss);
            });
        }
        return false;
    }
}

// Silences the output if started; returns the frame it last heard.
int64_t MediaDevice::dropOutput(AudioOutput& out)
{
    return m_state.playing ? std::min(m_state.position + out.drop(), m_decodedUpTo.load()) : m_state.position;
}

void MediaDevice::playJob(AudioOutput& out, uint64_t command)
{
    // Closed since (Next pressed again while the server keeps the command
    // thread waiting): nothing to start.
    if (m_closed)
        return;
    startOutput(out, command, dropOutput(out), OutputThread::Clock::now() + m_serverWait);
}

void MediaDevice::haltJob(AudioOutput& out, uint64_t command)
{
    const int64_t position = dropOutput(out);
    stopDecoding();
    publish(command, position, false);
}

// The server went away (or the stream failed, or the server does not
// answer) under the output's current open: it is let go whatever command
// came since (a pause that reached the output after the loss finds nothing
// to stop). A play goes on from the last frame heard on a new connection as
// soon as one answers; one that a hung server holds up is reported at once.
// A device being closed leaves the lost output to its close job.
void MediaDevice::lostJob(AudioOutput& out, const OutputError& error)
{
    if (!m_outputLost || !m_outputOpen || m_closed)
        return;
    const State was = m_state;
    const bool hung = error.fault() == OutputFault::NotAnswering;
    if (was.playing && hung)
        m_events.stuck(was.command, error);
    const int64_t position = was.playing ? std::min(was.position + out.playedFrames(), m_decodedUpTo.load())
                                         : was.position;
    stopDecoding();
    out.close();
    m_outputOpen = false;
    publish(was.command, position, false);
    if (was.playing && !hung)
        startOutput(out, was.command, position, OutputThread::Clock::now() + m_serverWait, true);
}

// --- UI thread -----------------------------------------------------------------------

template <class Job>
void MediaDevice::post(Job job)
{
    const uint64_t command = m_lastCommand = ++g_lastCommand;
    m_thread.post([self = shared_from_this(), command, job = std::move(job)](AudioOutput& out) { job(*self, out, command); });
}

void MediaDevice::startPlay()
{
    if (m_closed)
        return;
    m_estimate = positionFrame();
    m_playing = true;
    post([](MediaDevice& self, AudioOutput& out, uint64_t command) { self.playJob(out, command); });
}

void MediaDevice::halt()
{
    if (!m_playing || m_closed)
        return;
    m_estimate = positionFrame();
    m_playing = false;
    post([](MediaDevice& self, AudioOutput& out, uint64_t command) { self.haltJob(out, command); });
}

void MediaDevice::seek(int64_t frame)
{
    if (m_closed)
        return;
    halt();
    m_estimate = frame;
    post([frame](MediaDevice& self, AudioOutput&, uint64_t command) { self.publish(command, frame, false); });
}

void MediaDevice::settleAtEnd()
{
    if (m_closed)
        return;
    m_playing = false;
    m_estimate = lengthFrames();
    post([](MediaDevice& self, AudioOutput&, uint64_t command) {
        // Not dropped: the output plays its last frames out, once it has
        // taken them all from the ring.
        if (self.m_state.playing) {
            std::unique_lock lock(self.m_decodeMutex);
            self.m_decodeChanged.wait_for(lock, kPlayOutTimeout, [&] { return self.exhausted(); });
        }
        self.stopDecoding();
        self.publish(command, self.lengthFrames(), false);
    });
}

void MediaDevice::settleStuck()
{
    m_estimate = positionFrame();
    m_playing = false;
}

void MediaDevice::close()
{
    if (m_closed.exchange(true))
        return;
    m_playing = false;
    post([](MediaDevice& self, AudioOutput& out, uint64_t command) {
        if (self.m_outputOpen)
            out.close();
        self.m_outputOpen = false;
        self.stopDecoding();
        self.publish(command, self.m_state.position, false);
    });
}

// A halted device shows where the halt found it; the fade that follows
// (a few ms) is heard but not shown, and the next play starts after it.
int64_t MediaDevice::positionFrame() const
{
    if (!m_playing)
        return m_estimate;
    for (;;) {
        const State now = state();
        if (now.command != m_lastCommand)
            return m_estimate;
        if (!now.playing)
            return now.position;
        // Outside m_stateMutex; a state published meanwhile (a new start
        // after a loss) makes the count belong to another start.
        const int64_t played = m_thread.output().playedFrames();
        if (state() == now)
            return std::min(now.position + played, m_decodedUpTo.load());
    }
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
        m_events.ended(state().command, m_decodeFailed);
}

void MediaDevice::outputLost(OutputFault fault, const std::string& reason)
{
    m_outputLost = true;
    OutputError error(fault, reason);
    m_thread.post([self = shared_from_this(), error](AudioOutput& out) { self->lostJob(out, error); });
}
