#include "platform/media/decode/VorbisDecoder.h"

#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/decode/FileReader.h"
#include "platform/media/decode/OggChannels.h"

#include <vorbis/vorbisfile.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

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
        const ov_callbacks callbacks{readCallback, seekCallback, nullptr, tellCallback};
        if (ov_open_callbacks(&m_reader, &m_file, nullptr, 0, callbacks) != 0)
            throw EMCIDeviceError(name + " is not an audio file");
        m_open = true;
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
        const ogg_int64_t total = ov_pcm_total(&m_file, -1);
        if (total < 0)
            return; // not seekable: no length, no seeking
        m_start = std::clamp<int64_t>(ov_pcm_tell(&m_file), 0, total);
        m_length = int64_t(total) - m_start;
        int64_t linkStart = 0;
        for (int link = 0; link < ov_streams(&m_file); ++link) {
            m_linkStarts.push_back(linkStart);
            linkStart += std::max<int64_t>(0, ov_pcm_total(&m_file, link));
        }
    }

    AudioFormat format() const override { return m_format; }
    int64_t lengthFrames() const override { return m_length; }

protected:
    int64_t decode(float* out, int64_t maxFrames, Status& status) override
    {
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

    // ov_pcm_seek_page lands right where it finds a page whose granule
    // position precedes the target. Before a link's first such page it starts
    // at the link's first page after the headers and takes that for the
    // link's start, which it is not when the setup header's page holds audio:
    // then the seek starts from the previous link's end instead, from which
    // the link plays whole, or in the first link from its start as decoded
    // since open. The frames up to the target are decoded and dropped here:
    // libvorbisfile's own count jumps in the first link when its granule
    // positions do not start at 0.
    bool seekTo(int64_t frame) override
    {
        if (m_linkStarts.empty())
            return false;
        const int64_t target = m_start + frame;
        for (int64_t from = target; from >= 0;) {
            // The link ov_pcm_seek_page picks: the last that starts at or before `from`.
            const size_t link = size_t(std::upper_bound(m_linkStarts.begin(), m_linkStarts.end(), from) -
                                       m_linkStarts.begin()) - 1;
            if (ov_pcm_seek_page(&m_file, from) == 0) {
                const int64_t landed = ov_pcm_tell(&m_file);
                if (landed != m_linkStarts[link] && landed >= 0 && landed <= target)
                    return skip(target - landed); // placed by a granule position
                if (link == 0 && landed == 0)
                    return skip(frame); // the first page after the headers, as at open
            }
            if (link == 0)
                return false;
            from = m_linkStarts[link] - 1;
        }
        return false;
    }

private:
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
    int64_t m_start = 0;                // libvorbisfile's position of frame 0
    std::vector<int64_t> m_linkStarts;  // each link's first position in libvorbisfile's count
};

} // namespace

std::unique_ptr<Decoder> openVorbisDecoder(int fd, const std::string& name)
{
    auto decoder = std::make_unique<VorbisDecoder>(fd);
    decoder->open(name);
    return decoder;
}
