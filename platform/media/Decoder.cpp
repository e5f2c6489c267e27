#include "platform/media/Decoder.h"

#include "platform/media/EMCIDeviceError.h"
#include "platform/media/MpegDecoder.h"
#include "platform/media/SndfileDecoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Owns a file descriptor until it is handed on.
class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// The file name without its folder, for error texts.
std::string displayName(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos || trimmed.size() == 1)
        return trimmed;
    return trimmed.substr(slash + 1);
}

[[noreturn]] void throwOpenError(int error, const std::string& name)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        throw EMCIDeviceError("cannot open " + name + ": file not found");
    case EACCES:
    case EPERM:
        throw EMCIDeviceError("cannot read " + name + ": permission denied");
    case ENAMETOOLONG:
        throw EMCIDeviceError("cannot open " + name + ": the name is too long");
    case ELOOP:
        throw EMCIDeviceError("cannot open " + name + ": too many symbolic links");
    default:
        throw EMCIDeviceError("cannot read " + name + ": " + std::strerror(error));
    }
}

// Up to `size` bytes from `offset`; fewer at the end of the file.
std::string readAt(int fd, int64_t offset, size_t size)
{
    std::string bytes(size, '\0');
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, bytes.data() + got, size - got, offset + int64_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    bytes.resize(got);
    return bytes;
}

uint32_t le32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16
        | uint32_t(uint8_t(b[at + 3])) << 24;
}

struct Sniff {
    enum Kind { Mpeg, NoAudio, Other } kind = Other;
    int64_t start = 0; // MPEG only: the byte range holding the frames
    int64_t end = 0;
    int64_t factFrames = -1; // Other, an ADPCM WAV: the frames its fact chunk tells
    int64_t blockFrames = 0; // and the frames of one coded block
};

// The offset after the ID3v2 tags at the start of the file (0 if none).
int64_t skipId3v2(int fd, int64_t fileSize)
{
    int64_t offset = 0;
    for (int tags = 0; tags < 16 && offset < fileSize; ++tags) {
        const std::string h = readAt(fd, offset, 10);
        if (h.size() < 10 || h.compare(0, 3, "ID3") != 0 || uint8_t(h[3]) == 0xFF || uint8_t(h[4]) == 0xFF)
            break;
        uint32_t size = 0;
        bool syncSafe = true;
        for (int i = 6; i < 10; ++i) {
            syncSafe = syncSafe && (uint8_t(h[i]) & 0x80) == 0;
            size = size << 7 | uint8_t(h[i]);
        }
        if (!syncSafe)
            break;
        const int footer = (uint8_t(h[5]) & 0x10) ? 10 : 0;
        offset += 10 + int64_t(size) + footer;
    }
    return std::min(offset, fileSize);
}

// What a WAV's chunks tell beyond libsndfile: where its fmt chunk says MPEG
// (WAVE_FORMAT_MPEG, WAVE_FORMAT_MPEGLAYER3), the byte range of its data
// chunk; where it says ADPCM (WAVE_FORMAT_ADPCM, WAVE_FORMAT_IMA_ADPCM), the
// frame count of its fact chunk and the frames per block of its fmt chunk.
Sniff sniffWav(int fd, int64_t base, int64_t fileSize)
{
    int formatTag = -1;
    int64_t blockFrames = 0;
    int64_t factFrames = -1;
    int64_t dataStart = -1;
    int64_t dataEnd = -1;
    int64_t pos = base + 12;
    for (int chunks = 0; chunks < 4096 && pos + 8 <= fileSize; ++chunks) {
        const std::string h = readAt(fd, pos, 28);
        if (h.size() < 8)
            break;
        const uint32_t size = le32(h, 4);
        if (h.compare(0, 4, "fmt ") == 0 && h.size() >= 10 && formatTag < 0) {
            formatTag = uint8_t(h[8]) | uint8_t(h[9]) << 8;
            // WAVEFORMATEX's cbSize, then wSamplesPerBlock.
            if (size >= 20 && h.size() >= 28)
                blockFrames = uint8_t(h[26]) | uint8_t(h[27]) << 8;
        } else if (h.compare(0, 4, "fact") == 0 && size >= 4 && h.size() >= 12 && factFrames < 0) {
            factFrames = le32(h, 8);
        } else if (h.compare(0, 4, "data") == 0 && dataStart < 0) {
            dataStart = pos + 8;
            dataEnd = (size == 0 || size == 0xFFFFFFFFu) ? fileSize : std::min(fileSize, dataStart + int64_t(size));
        }
        pos += 8 + int64_t(size) + (size & 1);
    }
    if ((formatTag == 0x0050 || formatTag == 0x0055) && dataStart >= 0)
        return {Sniff::Mpeg, dataStart, dataEnd};
    if ((formatTag == 0x0002 || formatTag == 0x0011) && factFrames >= 0 && blockFrames > 0)
        return {Sniff::Other, 0, 0, factFrames, blockFrames};
    return {Sniff::Other};
}

// The stream bits of a free-format frame header at `h` (bit-rate index 0,
// all else valid), or 0 when it is none.
uint32_t freeFormatStream(const unsigned char* h)
{
    if ((h[2] >> 4) != 0)
        return 0;
    const unsigned char withRate[4] = {h[0], h[1], uint8_t(h[2] | 0x10), h[3]};
    uint32_t stream = 0;
    return mpegFrameSize(withRate, &stream) ? stream | 0x10000 : 0;
}

// Counts the frames of one stream chained from `at`: each header tells the
// next one's place (`base` + its padding bit for free format, where the bit
// rate is left out). Stops at the third frame or at the end of the file.
bool framesChain(const unsigned char* bytes, size_t windowSize, int64_t windowOffset, int64_t fileSize, size_t at,
                 uint32_t stream, int base)
{
    for (int frames = 0;;) {
        uint32_t next = 0;
        int size = 0;
        if (at + 4 > windowSize)
            return false;
        if (base > 0) {
            next = freeFormatStream(bytes + at);
            size = base + ((bytes[at + 2] >> 1) & 1);
        } else {
            size = mpegFrameSize(bytes + at, &next);
        }
        if (size == 0 || next != stream)
            return false;
        at += size_t(size);
        if (++frames == 3 || windowOffset + int64_t(at) == fileSize)
            return true;
    }
}

// Where a run of MPEG frames starts in `window` (bytes from the file at
// `windowOffset`), or -1. A run is three frames of one stream back to back,
// or fewer that end exactly at the end of the file: random bytes almost never
// pass, while junk in front of the first frame is tolerated. A free-format
// stream (no bit rate in its headers) tells its frame size only by the
// distance to the next header, which is searched for.
int64_t findMpegFrames(const std::string& window, int64_t windowOffset, int64_t fileSize, size_t searchLength)
{
    // libmpg123 takes frames of up to 3456 bytes (MAXFRAMESIZE).
    constexpr size_t kMaxFreeFrame = 3456;
    constexpr size_t kMinFreeFrame = 24;
    const auto* bytes = reinterpret_cast<const unsigned char*>(window.data());
    const size_t limit = std::min(searchLength, window.size());
    for (size_t i = 0; i + 4 <= limit; ++i) {
        if (bytes[i] != 0xFF)
            continue;
        uint32_t stream = 0;
        if (mpegFrameSize(bytes + i, &stream) != 0) {
            if (framesChain(bytes, window.size(), windowOffset, fileSize, i, stream, 0))
                return windowOffset + int64_t(i);
            continue;
        }
        stream = freeFormatStream(bytes + i);
        if (stream == 0)
            continue;
        const int padding = (bytes[i + 2] >> 1) & 1;
        for (size_t next = i + kMinFreeFrame; next <= i + kMaxFreeFrame && next + 4 <= window.size(); ++next) {
            if (bytes[next] == 0xFF && freeFormatStream(bytes + next) == stream
                && framesChain(bytes, window.size(), windowOffset, fileSize, i, stream, int(next - i) - padding))
                return windowOffset + int64_t(i);
        }
    }
    return -1;
}

bool startsWith(const std::string& bytes, const char* magic) { return bytes.rfind(magic, 0) == 0; }

Sniff sniffContent(int fd, int64_t fileSize)
{
    const int64_t audioStart = skipId3v2(fd, fileSize);
    if (audioStart > 0 && audioStart >= fileSize)
        return {Sniff::NoAudio};

    constexpr size_t kSearch = 64 * 1024;
    const std::string window = readAt(fd, audioStart, kSearch + 8 * 1024);
    if (window.size() >= 12 && startsWith(window, "RIFF") && window.compare(8, 4, "WAVE") == 0) {
        return sniffWav(fd, audioStart, fileSize);
    }
    // Containers libsndfile knows by their magic never go to libmpg123.
    for (const char* magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS", ".snd", "dns.", "caff", "wvpk",
                              "riff", "2BIT", "NIST"}) {
        if (startsWith(window, magic))
            return {Sniff::Other};
    }
    const int64_t frames = findMpegFrames(window, audioStart, fileSize, kSearch);
    if (frames >= 0)
        return {Sniff::Mpeg, frames, fileSize};
    return {Sniff::Other};
}

// Refuses what the outputs cannot take or what holds no audio.
void checkDecoder(Decoder& decoder, const std::string& name)
{
    const AudioFormat format = decoder.format();
    if (format.channels < 1 || format.channels > kMaxChannels)
        throw EMCIDeviceError("cannot play " + name + ": unsupported format: " + std::to_string(format.channels)
                              + (format.channels == 1 ? " channel" : " channels"));
    if (format.sampleRate < kMinSampleRate || format.sampleRate > kMaxSampleRate)
        throw EMCIDeviceError("cannot play " + name + ": unsupported sample rate: "
                              + std::to_string(format.sampleRate) + " Hz");
    if (decoder.lengthFrames() == 0)
        throw EMCIDeviceError(name + " holds no audio data");
    // The first frames must decode, whatever the header claims: a file of
    // which nothing decodes would otherwise open and fail every play at once.
    std::vector<float> frame(size_t(format.channels) * 16);
    Decoder::ReadResult result;
    for (int tries = 0; tries < 16; ++tries) {
        result = decoder.read(frame.data(), 16);
        if (result.frames > 0 || result.status != Decoder::Status::Ok)
            break;
    }
    if (result.frames <= 0) {
        if (result.status == Decoder::Status::Error)
            throw EMCIDeviceError("cannot read " + name + ": the audio data is damaged");
        throw EMCIDeviceError(name + " holds no audio data");
    }
    if (!decoder.seek(0))
        throw EMCIDeviceError("cannot read " + name + ": cannot return to the start");
}

} // namespace

std::unique_ptr<Decoder> openDecoder(const std::string& path)
{
    const std::string name = displayName(path);
    if (path.empty())
        throw EMCIDeviceError("cannot open: no file name given");
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throwOpenError(errno, name);
    if (S_ISDIR(status.st_mode))
        throw EMCIDeviceError(name + " is a folder, not an audio file");
    if (!S_ISREG(status.st_mode))
        throw EMCIDeviceError(name + " is not an audio file");

    // O_NONBLOCK: should the path turn into a pipe between stat and open, the
    // open still returns at once, and fstat refuses it below.
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throwOpenError(errno, name);
    if (::fstat(fd.get(), &status) != 0)
        throwOpenError(errno, name);
    if (!S_ISREG(status.st_mode))
        throw EMCIDeviceError(name + " is not an audio file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (status.st_size == 0)
        throw EMCIDeviceError(name + " is empty: no audio data");

    const Sniff sniff = sniffContent(fd.get(), int64_t(status.st_size));
    std::unique_ptr<Decoder> decoder;
    switch (sniff.kind) {
    case Sniff::NoAudio:
        throw EMCIDeviceError(name + " holds no audio data");
    case Sniff::Mpeg:
        decoder = openMpegDecoder(fd.release(), sniff.start, sniff.end, name);
        break;
    case Sniff::Other:
        decoder = openSndfileDecoder(fd.release(), name, sniff.factFrames, sniff.blockFrames);
        break;
    }
    checkDecoder(*decoder, name);
    return decoder;
}
