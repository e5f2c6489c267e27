#include "platform/media/decode/VorbisDecoder.h"

#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/decode/FileReader.h"
#include "platform/media/decode/OggChannels.h"

#include <vorbis/vorbisfile.h>

#include <unistd.h>

#include <algorithm>

namespace {

size_t readCallback(void* buffer, size_t size, size_t count, void* source)
{
    const int64_t got = static_cast<FileReader*>(source)->read(buffer, int64_t(size * count));
    if (got < 0) {
        errno = EIO;
        return 0;
    }
    return size > 0 ? size_t(got) / size : 0;
}

int seekCallback(void* source, ogg_int64_t offset, int whence)
{
    return static_cast<FileReader*>(source)->seek(offset, whence);
}

long tellCallback(void* source) { return long(static_cast<FileReader*>(source)->pos); }

class VorbisDecoder final : public Decoder {
public:
    explicit VorbisDecoder(int fd) : m_fd(fd), m_reader(fd) {}

    ~VorbisDecoder() override
    {
        if (m_open)
            ov_clear(&m_file);
        ::close(m_fd);
    }

    void open(const std::string& name)
    {
        if (!openFile())
            throw EMCIDeviceError(name + " is not an audio file");
        const vorbis_info* info = ov_info(&m_file, -1);
        if (!info)
            throw EMCIDeviceError(name + " is not an audio file");
        m_format = {info->channels, int(info->rate)};
        // libvorbisfile's positions run from the start of the first link's
        // audio; its decoding starts at the first page after the headers, so
        // audio packets on the setup header's page (as some encoders of
        // libvorbis 1.0's time wrote them) are never decoded in the first
        // link, while the positions count them. Frame 0 here is the first
        // frame decoded: m_start in libvorbisfile's count.
        m_total = ov_pcm_total(&m_file, -1);
        m_tellAtOpen = ov_pcm_tell(&m_file);
        if (m_total < 0)
            return; // not seekable: no length, and seeks only to the start
        m_start = std::clamp<int64_t>(m_tellAtOpen, 0, m_total);
        m_length = m_total - m_start;
    }

    AudioFormat format() const override { return m_format; }
    int64_t lengthFrames() const override { return m_length; }

protected:
    int64_t decode(float* out, int64_t maxFrames, Status& status) override
    {
        if (!m_open) {
            status = Status::Error; // a reopen for a seek failed
            return 0;
        }
        const int channels = m_format.channels;
        int64_t got = 0;
        for (int holes = 0; got < maxFrames && status == Status::Ok;) {
            float** pcm = nullptr;
            int link = 0;
            const long n = ov_read_float(&m_file, &pcm, int(std::min<int64_t>(maxFrames - got, 4096)), &link);
            if (n == OV_HOLE && ++holes < 64)
                continue; // a page missing: libvorbisfile goes on after it
            if (n == 0) {
                status = Status::End;
            } else if (n < 0) {
                status = Status::Error;
            } else {
                const vorbis_info* info = ov_info(&m_file, link);
                if (!info || info->channels != channels || info->rate != m_format.sampleRate) {
                    status = Status::Error; // a chained stream of another format
                    break;
                }
                for (long f = 0; f < n; ++f) {
                    for (int c = 0; c < channels; ++c)
                        out[(got + f) * channels + c] = pcm[vorbisChannelFor(channels, c)][f];
                }
                got += n;
                // A short read is no end: the next call goes on.
                break;
            }
        }
        return got;
    }

    // libvorbisfile's page seek (ov_pcm_seek_page, which ov_pcm_seek also
    // takes) is never used: before a link's first granule position it can
    // hand libogg a page whose bytes it has since overwritten, and libogg's
    // next page-in then moves a negative size. Frame 0, and frames up to
    // kReopenBelow, come from a fresh open and decoding on: the state
    // reading starts from at open. Later frames start from a byte offset
    // found by bisection with ov_raw_seek (which open itself ends with, and
    // which reads every page it uses afresh), taken only where the position
    // it tells lies between frame 0 and the target; the frames up to the
    // target are then decoded and dropped by our own count, since
    // libvorbisfile's jumps in the first link when its granule positions do
    // not start at 0. Anything else starts from a fresh open.
    bool seekTo(int64_t frame) override
    {
        if (frame > kReopenBelow && m_length > 0 && m_open) {
            const int64_t target = m_start + frame;
            int64_t low = 0, high = m_reader.size, best = -1;
            for (int probes = 0; probes < 64 && high - low > kBisectBytes; ++probes) {
                const int64_t middle = low + (high - low) / 2;
                const int64_t landed = ov_raw_seek(&m_file, middle) == 0 ? ov_pcm_tell(&m_file) : -1;
                if (landed >= m_start && landed <= target)
                    best = middle;
                if (landed >= 0 && landed <= target)
                    low = middle;
                else
                    high = middle;
            }
            if (best >= 0 && ov_raw_seek(&m_file, best) == 0) {
                const int64_t landed = ov_pcm_tell(&m_file);
                if (landed >= m_start && landed <= target)
                    return skip(target - landed);
            }
        }
        return reopen() && skip(frame);
    }

private:
    // Within this many frames of the start a seek decodes on from a fresh
    // open (1.5 s at 44.1 kHz, one to two milliseconds of decoding).
    static constexpr int64_t kReopenBelow = 65536;
    // The bisection stops within this many bytes (a page or two).
    static constexpr int64_t kBisectBytes = 8192;

    bool openFile()
    {
        m_reader.pos = 0;
        const ov_callbacks callbacks{readCallback, seekCallback, nullptr, tellCallback};
        m_open = ov_open_callbacks(&m_reader, &m_file, nullptr, 0, callbacks) == 0;
        return m_open;
    }

    // The state of open again; false (and closed) unless the file opens as
    // it did then.
    bool reopen()
    {
        if (m_open)
            ov_clear(&m_file);
        m_open = false;
        if (!openFile())
            return false;
        const vorbis_info* info = ov_info(&m_file, -1);
        if (!info || info->channels != m_format.channels || info->rate != m_format.sampleRate
            || ov_pcm_total(&m_file, -1) != m_total || ov_pcm_tell(&m_file) != m_tellAtOpen) {
            ov_clear(&m_file);
            m_open = false;
            return false;
        }
        return true;
    }

    // Decodes and drops `frames` frames; true unless decoding fails (at the
    // end it stops there).
    bool skip(int64_t frames)
    {
        for (int holes = 0; frames > 0;) {
            float** pcm = nullptr;
            int link = 0;
            const long n = ov_read_float(&m_file, &pcm, int(std::min<int64_t>(frames, 4096)), &link);
            if (n == OV_HOLE && ++holes < 64)
                continue;
            if (n <= 0)
                return n == 0;
            frames -= n;
        }
        return true;
    }

    int m_fd;
    FileReader m_reader;
    OggVorbis_File m_file{};
    bool m_open = false;
    AudioFormat m_format;
    int64_t m_length = kUnknownLength;
    ogg_int64_t m_total = -1;            // ov_pcm_total at open
    ogg_int64_t m_tellAtOpen = 0;        // ov_pcm_tell at open
    int64_t m_start = 0;                 // libvorbisfile's position of frame 0
};

} // namespace

std::unique_ptr<Decoder> openVorbisDecoder(int fd, const std::string& name)
{
    auto decoder = std::make_unique<VorbisDecoder>(fd);
    decoder->open(name);
    return decoder;
}
