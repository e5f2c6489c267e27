#include "platform/media/ContentSniffer.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>

int mpegFrameSize(const unsigned char* h, uint32_t* sameStream)
{
    // Bit rates in kbit/s by [table][index]: MPEG-1 layers I, II, III, then
    // MPEG-2/2.5 layer I, then MPEG-2/2.5 layers II and III.
    static constexpr int kBitRates[5][16] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    };
    static constexpr int kRates[3] = {44100, 48000, 32000};

    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (h[1] >> 3) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layerBits = (h[1] >> 1) & 3; // 1: III, 2: II, 3: I
    const int bitRateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    if (version == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3
        || (h[3] & 3) == 2)
        return 0;
    const int layer = 4 - layerBits;
    const bool mpeg1 = version == 3;
    const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const int bitRate = kBitRates[table][bitRateIndex] * 1000;
    const int rate = kRates[rateIndex] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
    if (sameStream)
        *sameStream = (uint32_t(h[1]) << 8) | uint32_t(h[2] & 0x0C);
    if (layer == 1)
        return (12 * bitRate / rate + padding) * 4;
    if (layer == 3 && !mpeg1)
        return 72 * bitRate / rate + padding;
    return 144 * bitRate / rate + padding;
}

namespace {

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

} // namespace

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

