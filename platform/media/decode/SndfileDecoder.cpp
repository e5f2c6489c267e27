#include "platform/media/decode/SndfileDecoder.h"

#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/decode/FileReader.h"

#include <sndfile.h>

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace {

// libsndfile's view of the file, through its virtual I/O: the file's bytes
// with the header patches laid over them.
struct PatchedFile {
    explicit PatchedFile(int fd) : reader(fd) {}
    FileReader reader;
    std::vector<HeaderPatch> patches;
};

sf_count_t fileLength(void* user) { return static_cast<PatchedFile*>(user)->reader.size; }

sf_count_t fileSeek(sf_count_t offset, int whence, void* user)
{
    FileReader& reader = static_cast<PatchedFile*>(user)->reader;
    return reader.seek(offset, whence) == 0 ? reader.pos : -1;
}

sf_count_t fileRead(void* buffer, sf_count_t count, void* user)
{
    auto* file = static_cast<PatchedFile*>(user);
    auto* out = static_cast<unsigned char*>(buffer);
    const int64_t from = file->reader.pos;
    const int64_t done = file->reader.read(buffer, count);
    for (const HeaderPatch& patch : file->patches) {
        for (int i = 0; i < 4; ++i) {
            const int64_t at = patch.offset + i - from;
            if (at >= 0 && at < done)
                out[at] = uint8_t(patch.value >> (8 * i));
        }
    }
    return done < 0 ? 0 : done;
}

sf_count_t fileWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t fileTell(void* user) { return static_cast<PatchedFile*>(user)->reader.pos; }

class SndfileDecoder final : public Decoder {
public:
    explicit SndfileDecoder(int fd) : m_fd(fd), m_io(fd) {}

    ~SndfileDecoder() override
    {
        if (m_file)
            sf_close(m_file);
        ::close(m_fd);
    }

    void open(const std::string& name, const Sniff& sniff)
    {
        m_io.patches = sniff.patches;
        SF_INFO info{};
        if (m_io.reader.size < 0 || !(m_file = openFile(info)))
            throw EMCIDeviceError(name + " is not an audio file");
        const int major = info.format & SF_FORMAT_TYPEMASK;
        const int minor = info.format & SF_FORMAT_SUBMASK;
        if (major == SF_FORMAT_MPEG || minor == SF_FORMAT_MPEG_LAYER_I || minor == SF_FORMAT_MPEG_LAYER_II
            || minor == SF_FORMAT_MPEG_LAYER_III)
            throw EMCIDeviceError(name + " is not an audio file"); // no MPEG frames were found in it
        m_format = {info.channels, info.samplerate};
        m_length = (info.frames < 0 || info.frames == SF_COUNT_MAX) ? kUnknownLength : int64_t(info.frames);
        if (m_length != kUnknownLength && sniff.factFrames >= 0 && sniff.factFrames <= m_length
            && m_length - sniff.factFrames < 2 * sniff.blockFrames) {
            m_length = sniff.factFrames;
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
        if (fresh
            && !(reopen() && (frame == 0 || sf_seek(m_file, frame, SEEK_SET) >= 0 || (reopen() && decodeForward(frame)))))
            return false;
        m_position = frame;
        return true;
    }

private:
    SNDFILE* openFile(SF_INFO& info)
    {
        SF_VIRTUAL_IO io{fileLength, fileSeek, fileRead, fileWrite, fileTell};
        m_io.reader.pos = 0;
        SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &m_io);
        // Integer samples come as floats in [-1, 1).
        if (file)
            sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        return file;
    }

    // Opens the file again from its start; false, with no handle left, when
    // it no longer opens as the same format.
    bool reopen()
    {
        if (m_file)
            sf_close(m_file);
        SF_INFO info{};
        m_file = openFile(info);
        if (m_file && (info.channels != m_format.channels || info.samplerate != m_format.sampleRate)) {
            sf_close(m_file);
            m_file = nullptr;
        }
        return m_file != nullptr;
    }

    // Some codecs cannot seek in libsndfile (GSM 6.10, DWVW): from a fresh
    // open (a refused seek leaves DWVW's decoder a frame off), the frames
    // before `frame` are decoded and dropped. False when the file ends or
    // fails before it.
    bool decodeForward(int64_t frame)
    {
        std::vector<float> scratch(size_t(4096) * size_t(m_format.channels));
        for (int64_t skipped = 0; skipped < frame;) {
            const sf_count_t n = sf_readf_float(m_file, scratch.data(), std::min<int64_t>(4096, frame - skipped));
            if (n <= 0)
                return false;
            skipped += n;
        }
        return true;
    }

    const int m_fd;
    PatchedFile m_io;
    SNDFILE* m_file = nullptr;
    AudioFormat m_format;
    int64_t m_length = kUnknownLength;
    bool m_trimmed = false;   // reads end at m_length, before libsndfile's end
    int64_t m_position = 0;   // the frame the next read starts at
};

} // namespace

std::unique_ptr<Decoder> openSndfileDecoder(int fd, const std::string& name, const Sniff& sniff)
{
    auto decoder = std::make_unique<SndfileDecoder>(fd);
    decoder->open(name, sniff);
    return decoder;
}
