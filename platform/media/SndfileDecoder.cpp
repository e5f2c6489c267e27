#include "platform/media/SndfileDecoder.h"

#include "platform/media/EMCIDeviceError.h"

#include <sndfile.h>

#include <algorithm>
#include <unistd.h>

namespace {

class SndfileDecoder final : public Decoder {
public:
    explicit SndfileDecoder(int fd) : m_fd(fd) {}

    ~SndfileDecoder() override
    {
        if (m_file)
            sf_close(m_file);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    void open(const std::string& name, int64_t factFrames, int64_t blockFrames)
    {
        SF_INFO info{};
        // The descriptor stays ours; sf_close leaves it open.
        m_file = sf_open_fd(m_fd, SFM_READ, &info, SF_FALSE);
        if (!m_file)
            throw EMCIDeviceError(name + " is not an audio file");
        const int major = info.format & SF_FORMAT_TYPEMASK;
        const int minor = info.format & SF_FORMAT_SUBMASK;
        if (major == SF_FORMAT_MPEG || minor == SF_FORMAT_MPEG_LAYER_I || minor == SF_FORMAT_MPEG_LAYER_II
            || minor == SF_FORMAT_MPEG_LAYER_III)
            throw EMCIDeviceError(name + " is not an audio file"); // no MPEG frames were found in it
        // Integer samples come as floats in [-1, 1).
        sf_command(m_file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        m_format = {info.channels, info.samplerate};
        m_length = (info.frames < 0 || info.frames == SF_COUNT_MAX) ? kUnknownLength : int64_t(info.frames);
        if (m_length != kUnknownLength && factFrames >= 0 && factFrames <= m_length
            && m_length - factFrames < blockFrames) {
            m_length = factFrames;
            m_trimmed = true;
        }
    }

    AudioFormat format() const override { return m_format; }
    int64_t lengthFrames() const override { return m_length; }

protected:
    int64_t decode(float* out, int64_t maxFrames, Status& status) override
    {
        if (!m_file) {
            status = Status::Error;
            return 0;
        }
        if (m_trimmed)
            maxFrames = std::min(maxFrames, m_length - m_position);
        int64_t got = 0;
        if (m_trimmed && maxFrames == 0)
            status = Status::End;
        while (got < maxFrames) {
            const sf_count_t n = sf_readf_float(m_file, out + got * m_format.channels, maxFrames - got);
            if (n <= 0) {
                // A read that yields nothing is the end unless libsndfile
                // recorded an error on this handle.
                status = sf_error(m_file) == SF_ERR_NO_ERROR ? Status::End : Status::Error;
                break;
            }
            got += n;
        }
        m_position += got;
        return got;
    }

    bool seekTo(int64_t frame) override
    {
        // A seek to the start opens the file afresh, so that every play from
        // the start decodes as the first one did: after a decoding error
        // libsndfile's FLAC reader refuses to seek, and where it does seek in
        // a damaged stream, libFLAC may then decode the damage otherwise
        // (more frames and no error, or fail to find frame 0 at all). Other
        // seeks go to libsndfile, and open afresh only when they fail.
        const bool fresh = frame == 0 || status() == Status::Error || !m_file || sf_seek(m_file, frame, SEEK_SET) < 0;
        if (fresh && !(reopen() && (frame == 0 || sf_seek(m_file, frame, SEEK_SET) >= 0)))
            return false;
        m_position = frame;
        return true;
    }

private:
    // Opens the file again from its start; false, with no handle left, when
    // it no longer opens as the same format.
    bool reopen()
    {
        if (m_file)
            sf_close(m_file);
        m_file = nullptr;
        if (::lseek(m_fd, 0, SEEK_SET) != 0)
            return false;
        SF_INFO info{};
        m_file = sf_open_fd(m_fd, SFM_READ, &info, SF_FALSE);
        if (m_file && (info.channels != m_format.channels || info.samplerate != m_format.sampleRate)) {
            sf_close(m_file);
            m_file = nullptr;
        }
        if (!m_file)
            return false;
        sf_command(m_file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        return true;
    }

    int m_fd = -1;
    SNDFILE* m_file = nullptr;
    AudioFormat m_format;
    int64_t m_length = kUnknownLength;
    bool m_trimmed = false;   // reads end at m_length, before libsndfile's end
    int64_t m_position = 0;   // the frame the next read starts at
};

} // namespace

std::unique_ptr<Decoder> openSndfileDecoder(int fd, const std::string& name, int64_t factFrames, int64_t blockFrames)
{
    auto decoder = std::make_unique<SndfileDecoder>(fd);
    decoder->open(name, factFrames, blockFrames);
    return decoder;
}
