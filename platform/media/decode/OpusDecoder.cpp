#include "platform/media/decode/OpusDecoder.h"

#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/decode/FileReader.h"
#include "platform/media/decode/OggChannels.h"

#include <opusfile.h>

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace {

int readCallback(void* source, unsigned char* buffer, int size)
{
    return int(static_cast<FileReader*>(source)->read(buffer, size));
}

int seekCallback(void* source, opus_int64 offset, int whence)
{
    return static_cast<FileReader*>(source)->seek(offset, whence);
}

opus_int64 tellCallback(void* source) { return static_cast<FileReader*>(source)->pos; }

// libopusfile decodes every stream at 48 kHz.
constexpr int kOpusRate = 48000;

class OpusFileDecoder final : public Decoder {
public:
    explicit OpusFileDecoder(int fd) : m_fd(fd), m_reader(fd) {}

    ~OpusFileDecoder() override
    {
        if (m_file)
            op_free(m_file);
        ::close(m_fd);
    }

    void open(const std::string& name)
    {
        const OpusFileCallbacks callbacks{readCallback, seekCallback, tellCallback, nullptr};
        int error = 0;
        m_file = op_open_callbacks(&m_reader, &callbacks, nullptr, 0, &error);
        if (!m_file)
            throw EMCIDeviceError(name + " is not an audio file");
        m_format = {op_channel_count(m_file, -1), kOpusRate};
        const ogg_int64_t total = op_pcm_total(m_file, -1);
        m_length = total >= 0 ? int64_t(total) : kUnknownLength;
    }

    AudioFormat format() const override { return m_format; }
    int64_t lengthFrames() const override { return m_length; }

protected:
    int64_t decode(float* out, int64_t maxFrames, Status& status) override
    {
        const int channels = m_format.channels;
        m_buffer.resize(size_t(std::min<int64_t>(maxFrames, 5760)) * size_t(channels));
        for (int holes = 0;;) {
            int link = 0;
            const int n = op_read_float(m_file, m_buffer.data(), int(m_buffer.size()), &link);
            if (n == OP_HOLE && ++holes < 64)
                continue; // a page missing: libopusfile goes on after it
            if (n == 0) {
                status = Status::End;
                return 0;
            }
            if (n < 0 || op_channel_count(m_file, link) != channels) {
                status = Status::Error; // damaged, or a chained stream of another format
                return 0;
            }
            for (int f = 0; f < n; ++f) {
                for (int c = 0; c < channels; ++c)
                    out[int64_t(f) * channels + c] = m_buffer[size_t(f) * channels + vorbisChannelFor(channels, c)];
            }
            return n;
        }
    }

    bool seekTo(int64_t frame) override { return op_pcm_seek(m_file, frame) == 0; }

private:
    int m_fd;
    FileReader m_reader;
    OggOpusFile* m_file = nullptr;
    AudioFormat m_format;
    int64_t m_length = kUnknownLength;
    std::vector<float> m_buffer;
};

} // namespace

std::unique_ptr<Decoder> openOpusDecoder(int fd, const std::string& name)
{
    auto decoder = std::make_unique<OpusFileDecoder>(fd);
    decoder->open(name);
    return decoder;
}
