#include "platform/media/MpegDecoder.h"

#include "platform/media/EMCIDeviceError.h"

#include <mpg123.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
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
};

mpg123_ssize_t sourceRead(void* handle, void* buffer, size_t size)
{
    auto* source = static_cast<Source*>(handle);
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

class MpegDecoder final : public Decoder {
public:
    MpegDecoder(int fd, int64_t start, int64_t end)
    {
        m_source.fd = fd;
        m_source.start = start;
        m_source.end = end;
        m_source.pos = start;
    }

    ~MpegDecoder() override
    {
        if (m_handle)
            mpg123_delete(m_handle);
        if (m_source.fd >= 0)
            ::close(m_source.fd);
    }

    void open(const std::string& name)
    {
        static std::once_flag initOnce;
        std::call_once(initOnce, [] { mpg123_init(); });

        openHandle(name);
        // Counting every frame gives the exact length also for VBR files
        // without an Xing/Info frame and for files cut short. A failed scan
        // leaves the length unknown; openDecoder then checks that audio decodes.
        const off_t told = mpg123_length(m_handle);
        bool scanned = mpg123_scan(m_handle) == MPG123_OK;
        // Gapless trimming cuts the encoder delay and padding that an
        // Info/Xing frame tells off the frame count it tells. Where the file
        // holds other frames than that (cut short, or damaged), the scan gives
        // up the trimming, but seeks bring parts of it back, so that a replay
        // decoded other frames than the first play (seen: 768 more). Such a
        // file is opened again untrimmed: every frame it holds, every time.
        // (Without an Info frame the length told is a guess from the size,
        // and nothing is trimmed.)
        if (scanned && mpg123_length(m_handle) != told && startsWithInfoFrame()) {
            m_gapless = false;
            openHandle(name);
            scanned = mpg123_scan(m_handle) == MPG123_OK;
        }

        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (mpg123_getformat(m_handle, &rate, &channels, &encoding) != MPG123_OK)
            throw EMCIDeviceError(name + " holds no audio data");
        if (encoding != MPG123_ENC_FLOAT_32)
            throw EMCIDeviceError("cannot play " + name + ": unsupported format");
        // From here on the output format stays what the stream began with.
        allowFloatOutput(rate, channels);
        m_format = {channels, int(rate)};

        const off_t length = scanned ? mpg123_length(m_handle) : off_t(MPG123_ERR);
        m_length = length >= 0 ? int64_t(length) : kUnknownLength;
    }

    AudioFormat format() const override { return m_format; }
    int64_t lengthFrames() const override { return m_length; }

protected:
    int64_t decode(float* out, int64_t maxFrames, Status& status) override
    {
        if (!m_handle) {
            status = Status::Error;
            return 0;
        }
        const size_t frameBytes = size_t(m_format.channels) * sizeof(float);
        int64_t got = 0;
        int idleReads = 0;
        while (got < maxFrames && status == Status::Ok) {
            size_t done = 0;
            const int result = mpg123_read(m_handle, reinterpret_cast<unsigned char*>(out + got * m_format.channels),
                                           size_t(maxFrames - got) * frameBytes, &done);
            got += int64_t(done / frameBytes);
            if (result == MPG123_DONE) {
                status = Status::End;
            } else if (result == MPG123_NEW_FORMAT) {
                if (!formatUnchanged())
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
        return frame == 0 ? restart() : mpg123_seek(m_handle, off_t(frame), SEEK_SET) >= 0;
    }

private:
    // Whether the first frame is an Info/Xing frame, whose tag follows the
    // header and the side information (up to 32 bytes, 2 more with a CRC).
    bool startsWithInfoFrame() const
    {
        char head[48] = {};
        const ssize_t got = pread(m_source.fd, head, sizeof head, m_source.start);
        const std::string bytes(head, size_t(std::max<ssize_t>(got, 0)));
        return bytes.find("Xing", 4) != std::string::npos || bytes.find("Info", 4) != std::string::npos;
    }

    // The stream opened afresh, trimmed or not as at open and in the same
    // format; false when it no longer opens so. Not scanned again: the
    // length is known, and libmpg123 finds exact seek points by reading
    // frame headers from the start where it has not yet indexed them.
    bool restart()
    {
        try {
            openHandle(std::string());
        } catch (const EMCIDeviceError&) {
            return false;
        }
        if (!formatUnchanged())
            return false;
        allowFloatOutput(m_format.sampleRate, m_format.channels);
        return true;
    }

    // A new libmpg123 handle on the source, read from its start, in place of
    // any handle before, trimming gaplessly as m_gapless says.
    void openHandle(const std::string& name)
    {
        if (m_handle)
            mpg123_delete(m_handle);
        m_source.pos = m_source.start;
        int error = MPG123_OK;
        m_handle = mpg123_new(nullptr, &error);
        if (!m_handle)
            throw EMCIDeviceError("cannot open " + name + ": " + mpg123_plain_strerror(error));
        // Gapless trimming is on by default; it is set here either way.
        mpg123_param(m_handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        mpg123_param(m_handle, m_gapless ? MPG123_ADD_FLAGS : MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
        // Seeks land on the exact sample.
        mpg123_param(m_handle, MPG123_PREFRAMES, kPreFrames, 0);
        allowFloatOutput(0, 0);
        if (mpg123_replace_reader_handle(m_handle, sourceRead, sourceSeek, nullptr) != MPG123_OK
            || mpg123_open_handle(m_handle, &m_source) != MPG123_OK)
            throw EMCIDeviceError("cannot open " + name + ": " + mpg123_strerror(m_handle));
    }

    // Lets libmpg123 put out 32-bit floats only: at any rate and channel count
    // when rate is 0, else at exactly the given ones.
    void allowFloatOutput(long rate, int channels)
    {
        mpg123_format_none(m_handle);
        if (rate == 0) {
            const long* rates = nullptr;
            size_t count = 0;
            mpg123_rates(&rates, &count);
            for (size_t i = 0; i < count; ++i)
                mpg123_format(m_handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        } else {
            mpg123_format(m_handle, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_FLOAT_32);
        }
    }

    bool formatUnchanged()
    {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        return mpg123_getformat(m_handle, &rate, &channels, &encoding) == MPG123_OK && rate == m_format.sampleRate
            && channels == m_format.channels && encoding == MPG123_ENC_FLOAT_32;
    }

    Source m_source;
    mpg123_handle* m_handle = nullptr;
    bool m_gapless = true;   // trims what an Info frame tells
    AudioFormat m_format;
    int64_t m_length = kUnknownLength;
};

} // namespace

std::unique_ptr<Decoder> openMpegDecoder(int fd, int64_t start, int64_t end, const std::string& name)
{
    auto decoder = std::make_unique<MpegDecoder>(fd, start, end);
    decoder->open(name);
    return decoder;
}
