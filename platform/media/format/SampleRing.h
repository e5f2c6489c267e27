#pragma once
// A bounded single-producer single-consumer queue of interleaved float frames.
// Frames are counted from the start (readIndex, writeIndex), never wrapped.
//
// One thread pushes, one pulls. reset() may be called by the producer only
// while the consumer is known not to pull; at() and cut() only while neither
// side moves. Users: the device's decoding thread feeds the output's thread
// (MediaDevice); an output's feed thread feeds its real-time callback
// (output/StreamFeed).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

class SampleRing {
public:
    SampleRing(int channels, int64_t capacityFrames)
        : m_channels(channels), m_capacity(capacityFrames),
          m_samples(static_cast<size_t>(capacityFrames) * static_cast<size_t>(channels)) {}

    int64_t capacity() const { return m_capacity; }
    int64_t available() const { return m_written.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire); }
    int64_t space() const { return m_capacity - available(); }

    // Producer. Copies up to `frames` frames; returns how many fitted.
    int64_t push(const float* src, int64_t frames)
    {
        const int64_t written = m_written.load(std::memory_order_relaxed);
        const int64_t n = std::min(frames, m_capacity - (written - m_read.load(std::memory_order_acquire)));
        copy(written, n, [&](float* ring, int64_t off, int64_t len) {
            std::memcpy(ring, src + off * m_channels, sizeof(float) * len * m_channels);
        });
        m_written.store(written + n, std::memory_order_release);
        return n;
    }

    // Consumer. Copies up to `frames` frames; returns how many there were.
    int64_t pull(float* dst, int64_t frames)
    {
        const int64_t read = m_read.load(std::memory_order_relaxed);
        const int64_t n = std::min(frames, m_written.load(std::memory_order_acquire) - read);
        copy(read, n, [&](float* ring, int64_t off, int64_t len) {
            std::memcpy(dst + off * m_channels, ring, sizeof(float) * len * m_channels);
        });
        m_read.store(read + n, std::memory_order_release);
        return n;
    }

    // Consumer. The last `frames` frames pulled are to be pulled again. Only
    // where the producer leaves at least that many frames of its space
    // unwritten, behind the read index.
    void unread(int64_t frames) { m_read.store(m_read.load(std::memory_order_relaxed) - frames, std::memory_order_release); }

    // Producer, with the consumer quiescent: empties the queue.
    void reset() { m_read.store(m_written.load(std::memory_order_relaxed), std::memory_order_release); }

    int64_t readIndex() const { return m_read.load(std::memory_order_acquire); }
    int64_t writeIndex() const { return m_written.load(std::memory_order_acquire); }

    // Neither side moving: the frame at `index` (readIndex() <= index < writeIndex()).
    float* at(int64_t index) { return m_samples.data() + (index % m_capacity) * m_channels; }
    // Neither side moving: drops every frame from `index` on.
    void cut(int64_t index) { m_written.store(std::max(index, m_read.load(std::memory_order_relaxed)), std::memory_order_release); }
    // Neither side moving: empties the queue and counts from zero again.
    void restart()
    {
        m_read.store(0, std::memory_order_relaxed);
        m_written.store(0, std::memory_order_release);
    }

private:
    template <class F>
    void copy(int64_t start, int64_t n, F&& f)
    {
        const int64_t at = start % m_capacity;
        const int64_t first = std::min(n, m_capacity - at);
        f(m_samples.data() + at * m_channels, 0, first);
        if (n > first)
            f(m_samples.data(), first, n - first);
    }

    const int m_channels;
    const int64_t m_capacity;
    std::vector<float> m_samples;
    std::atomic<int64_t> m_written{0};
    std::atomic<int64_t> m_read{0};
};
