#include "platform/media/decode/MpegDecoder.h"

#include "platform/media/format/EMCIDeviceError.h"

#include <mpg123.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Frames decoded ahead of a seek target so that what follows it equals a
// decode from the start: layer III's bit reservoir lets a frame's data begin
// up to 511 bytes (MPEG-1) or 255 bytes (MPEG-2) earlier, which at the
// smallest frames of a quiet VBR stream is many frames back, and one more is
// needed for the overlap of the transform. 32 cover every stream except
// 8 kbit/s stereo at 22.05 or 24 kHz, and cost about a millisecond per seek.
constexpr long kPreFrames = 32;

// The byte range of the file that libmpg123 reads, through its handle I/O.
// libmpg123 asks for a frame header, then the frame's body, a few hundred
// bytes at a time; reading ahead in blocks keeps that from costing a system
// call per request (a full scan of an hour-long file made about 300,000).
struct Source {
    static constexpr size_t kBlock = 64 * 1024;

    int fd = -1;
    int64_t start = 0;
    int64_t end = 0;
    int64_t pos = 0;
    std::vector<unsigned char> block = std::vector<unsigned char>(kBlock);
    int64_t blockAt = 0;   // file offset of block[0]
    size_t blockSize = 0;  // valid bytes in block
    const std::atomic<bool>* cancel = nullptr;  // when set, reads fail
};

mpg123_ssize_t sourceRead(void* handle, void* buffer, size_t size)
{
    auto* source = static_cast<Source*>(handle);
    if (source->cancel && *source->cancel)
        return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size && source->pos < source->end) {
        const size_t wanted = size_t(std::min<int64_t>(int64_t(size - done), source->end - source->pos));
        if (source->pos < source->blockAt || source->pos >= source->blockAt + int64_t(source->blockSize)) {
            // Large requests bypass the block; small ones refill it.
            if (wanted >= Source::kBlock) {
                const ssize_t got = pread(source->fd, out + done, wanted, source->pos);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return done > 0 ? mpg123_ssize_t(done) : got;
                source->pos += got;
                done += size_t(got);
                continue;
            }
            const size_t fill = size_t(std::min<int64_t>(int64_t(Source::kBlock), source->end - source->pos));
            const ssize_t got = pread(source->fd, source->block.data(), fill, source->pos);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                source->blockSize = 0;
                return done > 0 ? mpg123_ssize_t(done) : got;
            }
            source->blockAt = source->pos;
            source->blockSize = size_t(got);
        }
        const size_t offset = size_t(source->pos - source->blockAt);
        const size_t n = std::min(wanted, source->blockSize - offset);
        std::memcpy(out + done, source->block.data() + offset, n);
        source->pos += int64_t(n);
        done += n;
    }
    return mpg123_ssize_t(done);
}

off_t sourceSeek(void* handle, off_t offset, int whence)
{
    auto* source = static_cast<Source*>(handle);
    int64_t base = 0;
    switch (whence) {
    case SEEK_SET: base = source->start; break;
    case SEEK_CUR: base = source->pos; break;
    case SEEK_END: base = source->end; break;
    default: errno = EINVAL; return -1;
    }
    const int64_t target = base + offset;
    if (target < source->start) {
        errno = EINVAL;
        return -1;
    }
    source->pos = target;
    return off_t(target - source->start);
}

// Lets libmpg123 put out 32-bit floats only: at any rate and channel count
// when rate is 0, else at exactly the given ones.
void allowFloatOutput(mpg123_handle* handle, long rate, int channels)
{
    mpg123_format_none(handle);
    if (rate == 0) {
        const long* rates = nullptr;
        size_t count = 0;
        mpg123_rates(&rates, &count);
        for (size_t i = 0; i < count; ++i)
            mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    } else {
        mpg123_format(handle, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
}

bool formatIs(mpg123_handle* handle, const AudioFormat& format)
{
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    return mpg123_getformat(handle, &rate, &channels, &encoding) == MPG123_OK && rate == format.sampleRate
        && channels == format.channels && encoding == MPG123_ENC_FLOAT_32;
}

// One libmpg123 handle on a byte range of the file, read from its start,
// trimming gaplessly or not.
class Stream {
public:
    Stream(int fd, int64_t start, int64_t end, const std::atomic<bool>* cancel = nullptr)
    {
        m_source.fd = fd;
        m_source.start = start;
        m_source.end = end;
        m_source.cancel = cancel;
    }
    ~Stream()
    {
        if (m_handle)
            mpg123_delete(m_handle);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // A new handle in place of any before; throws with `name` in the text.
    void open(bool gapless, const std::string& name)
    {
        if (m_handle)
            mpg123_delete(m_handle);
        m_source.pos = m_source.start;
        m_source.blockSize = 0;
        int error = MPG123_OK;
        m_handle = mpg123_new(nullptr, &error);
        if (!m_handle)
            throw EMCIDeviceError("cannot open " + name + ": " + mpg123_plain_strerror(error));
        // Gapless trimming is on by default; it is set here either way.
        mpg123_param(m_handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        mpg123_param(m_handle, gapless ? MPG123_ADD_FLAGS : MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
        // Seeks land on the exact sample.
        mpg123_param(m_handle, MPG123_PREFRAMES, kPreFrames, 0);
        allowFloatOutput(m_handle, 0, 0);
        if (mpg123_replace_reader_handle(m_handle, sourceRead, sourceSeek, nullptr) != MPG123_OK
            || mpg123_open_handle(m_handle, &m_source) != MPG123_OK)
            throw EMCIDeviceError("cannot open " + name + ": " + mpg123_strerror(m_handle));
    }

    mpg123_handle* handle() const { return m_handle; }

private:
    Source m_source;
    mpg123_handle* m_handle = nullptr;
};

// Counts every frame of a stream just opened: the exact length also for VBR
// files without an Xing/Info frame and for files cut short, or
// kUnknownLength when the count fails. `differs`: the frames it holds are
// not those that its Xing/Info frame tells, as in a file cut short.
int64_t countFrames(Stream& stream, bool* differs = nullptr)
{
    const off_t told = mpg123_length(stream.handle());
    if (mpg123_scan(stream.handle()) != MPG123_OK)
        return Decoder::kUnknownLength;
    const off_t length = mpg123_length(stream.handle());
    if (differs)
        *differs = length != told;
    return length >= 0 ? int64_t(length) : Decoder::kUnknownLength;
}

// libmpg123's own decoder delay, which its gapless trimming adds to the
// encoder's.
constexpr int64_t kDecoderDelay = 529;

// Streams longer than this are counted in the background: counting reads
// every frame header, about 2 ms per MiB from the page cache and far more
// from a disk, too long for the window's thread beyond a few MiB.
constexpr int64_t kCountAtOpenBytes = 2 * 1024 * 1024;

class MpegDecoder final : public Decoder {
public:
    MpegDecoder(int fd, int64_t start, int64_t end) : m_fd(fd), m_start(start), m_end(end), m_stream(fd, start, end) {}

    ~MpegDecoder() override
    {
        m_cancel = true;
        if (m_counter.joinable())
            m_counter.join();
        ::close(m_fd);
    }

    void open(const std::string& name)
    {
        static std::once_flag initOnce;
        std::call_once(initOnce, [] { mpg123_init(); });

        // Counting every frame gives the exact length also for VBR files
        // without an Xing/Info frame and for files cut short; a short stream
        // is counted here, on the handle that plays it, a long one in the
        // background. A failed count leaves the length unknown; openDecoder
        // then checks that audio decodes.
        //
        // Gapless trimming cuts the encoder delay and padding that an
        // Info/Xing frame tells off the frame count it tells. Where the file
        // holds other frames than that (cut short, or damaged), the count
        // gives up the trimming, but seeks bring parts of it back, so that a
        // replay decoded other frames than the first play (seen: 768 more).
        // Such a file is opened again untrimmed: every frame it holds, every
        // time, less the encoder delay at its start where a LAME tag tells
        // it, which this decoder cuts itself. (Without an Info frame the
        // length told is a guess from the size, and nothing is trimmed.)
        m_stream.open(true, name);
        const bool countNow = m_end - m_start <= kCountAtOpenBytes;
        int64_t length = kUnknownLength;
        if (countNow) {
            bool differs = false;
            length = countFrames(m_stream, &differs);
            if (length != kUnknownLength && differs && encoderDelay(&m_skip)) {
                m_gapless = false;
                m_stream.open(false, name);
                length = untrimmedLength(countFrames(m_stream));
            }
        }

        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (mpg123_getformat(m_stream.handle(), &rate, &channels, &encoding) != MPG123_OK)
            throw EMCIDeviceError(name + " holds no audio data");
        if (encoding != MPG123_ENC_FLOAT_32)
            throw EMCIDeviceError("cannot play " + name + ": unsupported format");
        // From here on the output format stays what the stream began with.
        allowFloatOutput(m_stream.handle(), rate, channels);
        m_format = {channels, int(rate)};
        if (!m_gapless)
            skipDelay();
        m_length = length;
        if (!countNow)
            m_counter = std::thread([this] { countInBackground(); });
    }

    AudioFormat format() const override { return m_format; }
    int64_t lengthFrames() const override { return m_length; }

protected:
    int64_t decode(float* out, int64_t maxFrames, Status& status) override
    {
        mpg123_handle* handle = m_stream.handle();
        if (!handle) {
            status = Status::Error;
            return 0;
        }
        const size_t frameBytes = size_t(m_format.channels) * sizeof(float);
        int64_t got = 0;
        int idleReads = 0;
        while (got < maxFrames && status == Status::Ok) {
            size_t done = 0;
            const int result = mpg123_read(handle, reinterpret_cast<unsigned char*>(out + got * m_format.channels),
                                           size_t(maxFrames - got) * frameBytes, &done);
            got += int64_t(done / frameBytes);
            if (result == MPG123_DONE) {
                status = Status::End;
            } else if (result == MPG123_NEW_FORMAT) {
                if (!formatIs(handle, m_format))
                    status = Status::Error;
            } else if (result != MPG123_OK) {
                status = Status::Error;
            } else if (done == 0 && ++idleReads > 64) {
                status = Status::Error; // a decoder that delivers nothing for ever
            }
        }
        return got;
    }

    bool seekTo(int64_t frame) override
    {
        // A seek to the start opens the stream afresh, so that every play
        // from the start decodes as the first one did: libmpg123 keeps the
        // buffers of the frames it decoded last across a seek, and frames
        // whose side information reaches beyond their own data read from
        // them (seen: frames of noise decoded 2e-4 apart after a seek back).
        if (frame == 0 && !restart())
            return false;
        return frame == 0 || mpg123_seek(m_stream.handle(), off_t(frame + m_skip), SEEK_SET) >= 0;
    }

private:
    // Whether the stream starts with an Xing/Info frame, and the frames that
    // gapless trimming cuts at its start: the encoder delay that a LAME tag
    // in that frame tells, plus libmpg123's own; 0 without a LAME tag. The
    // tag follows the header, the side information (up to 32 bytes, 2 more
    // with a CRC), and the Xing fields its flags announce.
    bool encoderDelay(int64_t* skip) const
    {
        *skip = 0;
        unsigned char head[256] = {};
        const ssize_t got = pread(m_fd, head, sizeof head, m_start);
        const std::string bytes(reinterpret_cast<const char*>(head), size_t(std::max<ssize_t>(got, 0)));
        size_t tag = bytes.find("Xing", 4);
        if (tag == std::string::npos || tag > 40)
            tag = bytes.find("Info", 4);
        if (tag == std::string::npos || tag > 40)
            return false;
        const uint32_t flags = uint32_t(head[tag + 4]) << 24 | head[tag + 5] << 16 | head[tag + 6] << 8 | head[tag + 7];
        size_t lame = tag + 8 + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0)
            + ((flags & 8) ? 4 : 0);
        if (lame + 24 <= bytes.size()
            && (bytes.compare(lame, 4, "LAME") == 0 || bytes.compare(lame, 4, "Lavf") == 0
                || bytes.compare(lame, 4, "Lavc") == 0 || bytes.compare(lame, 4, "GOGO") == 0))
            *skip = (int64_t(head[lame + 21]) << 4 | head[lame + 22] >> 4) + kDecoderDelay;
        return true;
    }

    // The length of an untrimmed stream with the start trimmed.
    int64_t untrimmedLength(int64_t frames) const
    {
        return frames == kUnknownLength ? kUnknownLength : std::max<int64_t>(0, frames - m_skip);
    }

    // Decodes and drops the frames that the start trimming cuts.
    void skipDelay()
    {
        std::vector<float> scratch(size_t(4096) * size_t(m_format.channels));
        const size_t frameBytes = size_t(m_format.channels) * sizeof(float);
        for (int64_t skipped = 0, idle = 0; skipped < m_skip && idle < 64;) {
            size_t done = 0;
            const size_t want = size_t(std::min<int64_t>(4096, m_skip - skipped)) * frameBytes;
            const int result = mpg123_read(m_stream.handle(), reinterpret_cast<unsigned char*>(scratch.data()), want, &done);
            skipped += int64_t(done / frameBytes);
            idle = done == 0 ? idle + 1 : 0;
            if (result != MPG123_OK && result != MPG123_NEW_FORMAT)
                break;
        }
    }

    // The stream opened afresh, trimmed or not as m_gapless says and in the
    // format of the open; false when it no longer opens so. Not counted
    // again: libmpg123 finds exact seek points by reading frame headers
    // from the start where it has not yet indexed them.
    bool restart()
    {
        try {
            m_stream.open(m_gapless, std::string());
        } catch (const EMCIDeviceError&) {
            return false;
        }
        if (!formatIs(m_stream.handle(), m_format))
            return false;
        allowFloatOutput(m_stream.handle(), m_format.sampleRate, m_format.channels);
        if (!m_gapless)
            skipDelay();
        return true;
    }

    // The count of a long stream, on a handle of its own, while the stream
    // plays: the length is unknown until it ends. The playing handle, never
    // counted, trims a file cut short as open() describes without being
    // reopened: libmpg123 gives the trimming up only in a count.
    void countInBackground()
    {
        try {
            Stream counting(m_fd, m_start, m_end, &m_cancel);
            counting.open(true, std::string());
            bool differs = false;
            int64_t length = countFrames(counting, &differs);
            int64_t skip = 0;
            if (m_cancel || length == kUnknownLength)
                return;
            if (differs && encoderDelay(&skip)) {
                counting.open(false, std::string());
                length = countFrames(counting);
                if (m_cancel || length == kUnknownLength)
                    return;
                length = std::max<int64_t>(0, length - skip);
            }
            m_length = length;
        } catch (const EMCIDeviceError&) {
            // The length stays unknown; the end of decoding settles it.
        }
    }

    const int m_fd;
    const int64_t m_start;
    const int64_t m_end;
    Stream m_stream;
    bool m_gapless = true;   // trims what an Info frame tells
    int64_t m_skip = 0;      // untrimmed: the frames cut at the start
    AudioFormat m_format;
    std::atomic<int64_t> m_length{kUnknownLength};

    // The background count of a long stream.
    std::thread m_counter;
    std::atomic<bool> m_cancel{false};
};

} // namespace

std::unique_ptr<Decoder> openMpegDecoder(int fd, int64_t start, int64_t end, const std::string& name)
{
    auto decoder = std::make_unique<MpegDecoder>(fd, start, end);
    decoder->open(name);
    return decoder;
}
