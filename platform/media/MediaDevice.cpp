#include "platform/media/MediaDevice.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace {
constexpr int64_t kChunkFrames = 4096;
constexpr int kRingSeconds = 2;
constexpr int kPrefillMs = 250;
constexpr int kFadeInMs = 5;
constexpr auto kPrefillTimeout = std::chrono::seconds(2);

int64_t ringFrames(const AudioFormat& f)
{
    return std::max<int64_t>(int64_t(f.sampleRate) * kRingSeconds, 4 * kChunkFrames);
}
}

MediaDevice::MediaDevice(std::unique_ptr<Decoder> decoder, AudioOutput& output, EndedCallback ended)
    : m_decoder(std::move(decoder)), m_output(output), m_ended(std::move(ended)),
      m_format(m_decoder->format()), m_fileLength(m_decoder->lengthFrames()),
      m_ring(m_format.channels, ringFrames(m_format))
{
    m_output.open(m_format, *this, *this);
    m_thread = std::thread([this] { decodeLoop(); });
}

MediaDevice::~MediaDevice()
{
    m_output.close();
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_run = false;
        m_wake.notify_all();
    }
    m_thread.join();
}

void MediaDevice::decodeLoop()
{
    std::vector<float> chunk(size_t(kChunkFrames) * m_format.channels);
    const int64_t fadeInFrames = std::max<int64_t>(1, int64_t(m_format.sampleRate) * kFadeInMs / 1000);
    const auto fullWait = std::chrono::milliseconds(1000 * ringFrames(m_format) / 4 / m_format.sampleRate + 1);
    int64_t handled = 0;

    std::unique_lock lock(m_mutex);
    for (;;) {
        m_busy = false;
        m_wake.notify_all();
        m_wake.wait(lock, [&] { return m_quit || (m_run && m_generation != handled); });
        if (m_quit)
            return;
        m_busy = true;
        handled = m_generation;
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
        m_started = handled;
        m_wake.notify_all();

        int64_t pending = 0, offset = 0, faded = from > 0 ? 0 : fadeInFrames;
        bool last = false;
        while (sought && m_run && !m_quit) {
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
                break;
            }
            if (pending > 0)
                m_wake.wait_for(lock, fullWait, [&] { return !m_run || m_quit; });
        }
    }
}

void MediaDevice::stopDecoding()
{
    std::unique_lock lock(m_mutex);
    m_run = false;
    m_wake.notify_all();
    m_wake.wait(lock, [&] { return !m_busy; });
}

void MediaDevice::play(int64_t frame)
{
    if (m_playing)
        halt();
    stopDecoding();
    ++m_runId;
    m_endReported = false;
    int64_t generation;
    {
        std::lock_guard lock(m_mutex);
        m_seekTo = frame;
        generation = ++m_generation;
        m_run = true;
        m_wake.notify_all();
    }
    const int64_t prefill = int64_t(m_format.sampleRate) * kPrefillMs / 1000;
    const auto deadline = std::chrono::steady_clock::now() + kPrefillTimeout;
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait_until(lock, deadline, [&] { return m_started == generation; });
    }
    while (!m_eof && m_ring.available() < prefill && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_startFrame = frame;
    m_playing = true;
    m_output.start();
}

int64_t MediaDevice::halt()
{
    if (!m_playing)
        return m_startFrame;
    const int64_t heard = m_output.drop();
    m_startFrame = std::min(m_startFrame + heard, m_decodedUpTo.load());
    m_playing = false;
    stopDecoding();
    return m_startFrame;
}

int64_t MediaDevice::positionFrame() const
{
    if (!m_playing)
        return m_startFrame;
    return std::min(m_startFrame + m_output.playedFrames(), m_decodedUpTo.load());
}

int64_t MediaDevice::lengthFrames() const
{
    const int64_t end = m_endFrame;
    if (end >= 0)
        return end;
    if (m_fileLength == Decoder::kUnknownLength)
        return std::numeric_limits<int64_t>::max();
    return std::max(m_fileLength, m_maxDecoded.load());
}

void MediaDevice::settleAtEnd()
{
    m_playing = false;
    stopDecoding();
    m_startFrame = lengthFrames();
}

int64_t MediaDevice::pull(float* dst, int64_t maxFrames)
{
    return m_ring.pull(dst, maxFrames);
}

bool MediaDevice::exhausted() const
{
    return m_eof && m_ring.available() == 0;
}

void MediaDevice::outputDrained()
{
    if (!m_endReported.exchange(true))
        m_ended(m_decodeFailed, m_runId);
}

void MediaDevice::outputLost(const std::string& /*reason*/)
{
    m_lost = true;
    if (!m_endReported.exchange(true))
        m_ended(true, m_runId);
}
