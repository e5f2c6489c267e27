#include "platform/media/decode/VorbisDecoder.h"

#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/decode/FileReader.h"
#include "platform/media/decode/OggChannels.h"

#include <vorbis/vorbisfile.h>

#include <unistd.h>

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
        const ogg_int64_t total = ov_pcm_total(&m_file, -1);
        m_length = total >= 0 ? int64_t(total) : kUnknownLength;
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

    bool seekTo(int64_t frame) override { return ov_pcm_seek(&m_file, frame) == 0; }

private:
    int m_fd;
    FileReader m_reader;
    OggVorbis_File m_file{};
    bool m_open = false;
    AudioFormat m_format;
    int64_t m_length = kUnknownLength;
};

} // namespace

std::unique_ptr<Decoder> openVorbisDecoder(int fd, const std::string& name)
{
    auto decoder = std::make_unique<VorbisDecoder>(fd);
    decoder->open(name);
    return decoder;
}
