#include "platform/media/decode/DecoderFactory.h"

#include "platform/media/decode/ContentSniffer.h"
#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/decode/MpegDecoder.h"
#include "platform/media/decode/OpusDecoder.h"
#include "platform/media/decode/SndfileDecoder.h"
#include "platform/media/decode/VorbisDecoder.h"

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

// Refuses what the outputs cannot take or what holds no audio.
void checkDecoder(Decoder& decoder, const std::string& name)
{
    const AudioFormat format = decoder.format();
    if (const std::string reason = unplayableReason(format); !reason.empty())
        throw EMCIDeviceError("cannot play " + name + ": " + reason);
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
    case Sniff::Unsupported:
        throw EMCIDeviceError("cannot play " + name + ": " + sniff.what + " is not supported");
    case Sniff::Vorbis:
        decoder = openVorbisDecoder(fd.release(), name);
        break;
    case Sniff::Opus:
        decoder = openOpusDecoder(fd.release(), name);
        break;
    case Sniff::Mpeg:
        decoder = openMpegDecoder(fd.release(), sniff.start, sniff.end, name);
        break;
    case Sniff::Other:
        decoder = openSndfileDecoder(fd.release(), name, sniff);
        break;
    }
    checkDecoder(*decoder, name);
    return decoder;
}
