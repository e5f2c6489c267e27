#include "platform/media/decode/ContentSniffer.h"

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

Sniff sniffOf(Sniff::Kind kind)
{
    Sniff sniff;
    sniff.kind = kind;
    return sniff;
}

Sniff mpegAt(int64_t start, int64_t end)
{
    Sniff sniff = sniffOf(Sniff::Mpeg);
    sniff.start = start;
    sniff.end = end;
    return sniff;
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

uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// What a WAV's chunks tell beyond libsndfile: where its fmt chunk says MPEG
// (WAVE_FORMAT_MPEG, WAVE_FORMAT_MPEGLAYER3), the byte range of its data
// chunk; where it says ADPCM or GSM 6.10 (WAVE_FORMAT_ADPCM,
// WAVE_FORMAT_IMA_ADPCM, WAVE_FORMAT_GSM610), the frame count of its fact
// chunk and the frames per block of its fmt chunk; where a recorder never
// finished the header (a data size of 0, or 0xFFFFFFFF as when written to a
// pipe), the sizes the file's length gives; and 64-bit integer PCM, which
// libsndfile does not read.
Sniff sniffWav(int fd, int64_t base, int64_t fileSize)
{
    int formatTag = -1;
    int bits = 0;
    int64_t blockAlign = 0;
    int64_t blockFrames = 0;
    int64_t factFrames = -1;
    int64_t dataStart = -1;
    int64_t dataEnd = -1;
    uint32_t dataSize = 0;
    int64_t pos = base + 12;
    for (int chunks = 0; chunks < 4096 && pos + 8 <= fileSize; ++chunks) {
        const std::string h = readAt(fd, pos, 34);
        if (h.size() < 8)
            break;
        const uint32_t size = le32(h, 4);
        if (h.compare(0, 4, "fmt ") == 0 && h.size() >= 24 && formatTag < 0) {
            formatTag = le16(h, 8);
            blockAlign = le16(h, 20);
            bits = le16(h, 22);
            // WAVEFORMATEX's cbSize, then wSamplesPerBlock, or for
            // WAVE_FORMAT_EXTENSIBLE the sub-format's tag.
            if (size >= 20 && h.size() >= 28)
                blockFrames = le16(h, 26);
            if (formatTag == 0xFFFE && size >= 40 && h.size() >= 34)
                formatTag = le16(h, 32);
        } else if (h.compare(0, 4, "fact") == 0 && size >= 4 && h.size() >= 12 && factFrames < 0) {
            factFrames = le32(h, 8);
        } else if (h.compare(0, 4, "data") == 0 && dataStart < 0) {
            dataStart = pos + 8;
            dataSize = size;
            dataEnd = (size == 0 || size == 0xFFFFFFFFu) ? fileSize : std::min(fileSize, dataStart + int64_t(size));
            if (size == 0 || size == 0xFFFFFFFFu)
                break; // the data runs to the end of the file
        }
        pos += 8 + int64_t(size) + (size & 1);
    }
    if ((formatTag == 0x0050 || formatTag == 0x0055) && dataStart >= 0)
        return mpegAt(dataStart, dataEnd);
    if (formatTag == 0x0001 && bits == 64) {
        Sniff unsupported = sniffOf(Sniff::Unsupported);
        unsupported.what = "64-bit integer PCM in a WAV file";
        return unsupported;
    }
    Sniff sniff = sniffOf(Sniff::Other);
    if ((formatTag == 0x0002 || formatTag == 0x0011 || formatTag == 0x0031) && factFrames >= 0 && blockFrames > 0) {
        sniff.factFrames = factFrames;
        sniff.blockFrames = blockFrames;
    }
    if (dataStart >= 0 && dataStart < fileSize && (dataSize == 0 || dataSize == 0xFFFFFFFFu)) {
        // A whole number of blocks (frames, for PCM) up to the end of the file.
        int64_t size = fileSize - dataStart;
        if (blockAlign > 0)
            size -= size % blockAlign;
        size = std::min<int64_t>(size, 0xFFFFFFFFu - 8 - (dataStart - base));
        sniff.patches.push_back({dataStart - 4, uint32_t(size)});
        sniff.patches.push_back({base + 4, uint32_t(dataStart - base - 8 + size)});
    }
    return sniff;
}

// The codec of the first audio track of an MP4 (ISO base media) file: the
// sample entry of the first "stsd" box in its "moov" box, which may come
// after the media data.
std::string mp4Codec(int fd, int64_t fileSize)
{
    int64_t pos = 0;
    for (int boxes = 0; boxes < 64 && pos + 8 <= fileSize; ++boxes) {
        const std::string h = readAt(fd, pos, 16);
        if (h.size() < 8)
            break;
        int64_t size = int64_t(uint32_t(uint8_t(h[0])) << 24 | uint8_t(h[1]) << 16 | uint8_t(h[2]) << 8 | uint8_t(h[3]));
        if (size == 1 && h.size() >= 16) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = size << 8 | uint8_t(h[i]);
        } else if (size == 0) {
            size = fileSize - pos;
        }
        if (size < 8)
            break;
        if (h.compare(4, 4, "moov") == 0) {
            const std::string moov = readAt(fd, pos, size_t(std::min<int64_t>(size, 1 << 20)));
            static const std::pair<const char*, const char*> kCodecs[] = {
                {"mp4a", "AAC audio"}, {"alac", "ALAC audio"}, {"Opus", "Opus audio"}, {"fLaC", "FLAC audio"},
                {"ac-3", "AC-3 audio"}, {"ec-3", "E-AC-3 audio"}, {".mp3", "MP3 audio"}};
            for (size_t at = moov.find("stsd"); at != std::string::npos; at = moov.find("stsd", at + 4)) {
                if (at + 16 > moov.size())
                    break;
                for (const auto& [fourcc, codec] : kCodecs) {
                    if (moov.compare(at + 16, 4, fourcc) == 0)
                        return codec;
                }
            }
            return "audio";
        }
        pos += size;
    }
    return "audio";
}

// The codec of a Matroska or WebM file's audio track, by its CodecID.
std::string matroskaCodec(const std::string& window)
{
    static const std::pair<const char*, const char*> kCodecs[] = {
        {"A_OPUS", "Opus audio"}, {"A_VORBIS", "Vorbis audio"}, {"A_AAC", "AAC audio"}, {"A_FLAC", "FLAC audio"},
        {"A_MPEG/L3", "MP3 audio"}, {"A_EAC3", "E-AC-3 audio"}, {"A_AC3", "AC-3 audio"}, {"A_PCM", "PCM audio"}};
    for (const auto& [id, codec] : kCodecs) {
        if (window.find(id) != std::string::npos)
            return codec;
    }
    return "audio";
}

// Whether an ADTS frame header (AAC's own framing) starts at `at`, followed
// by two more back to back or by the end of the file.
bool adtsFrames(const std::string& window, size_t at, int64_t windowOffset, int64_t fileSize)
{
    const auto* b = reinterpret_cast<const unsigned char*>(window.data());
    for (int frames = 0; frames < 3; ++frames) {
        if (windowOffset + int64_t(at) == fileSize && frames > 0)
            return true;
        if (at + 7 > window.size() || b[at] != 0xFF || (b[at + 1] & 0xF6) != 0xF0 || ((b[at + 2] >> 2) & 0xF) > 12)
            return false;
        const size_t length = size_t(b[at + 3] & 3) << 11 | size_t(b[at + 4]) << 3 | size_t(b[at + 5] >> 5);
        if (length < 7)
            return false;
        at += length;
    }
    return true;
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
        return sniffOf(Sniff::NoAudio);

    constexpr size_t kSearch = 64 * 1024;
    const std::string window = readAt(fd, audioStart, kSearch + 8 * 1024);
    const auto unsupported = [](std::string what) {
        Sniff sniff = sniffOf(Sniff::Unsupported);
        sniff.what = std::move(what);
        return sniff;
    };
    if (window.size() >= 12 && startsWith(window, "RIFF") && window.compare(8, 4, "WAVE") == 0)
        return sniffWav(fd, audioStart, fileSize);
    if (startsWith(window, "OggS") && window.size() >= 27) {
        // The first packet of the first page names the codec.
        const size_t packet = 27 + uint8_t(window[26]);
        if (packet + 8 > window.size())
            return sniffOf(Sniff::Other);
        if (window.compare(packet, 7, "\x01vorbis") == 0)
            return sniffOf(Sniff::Vorbis);
        if (window.compare(packet, 8, "OpusHead") == 0)
            return sniffOf(Sniff::Opus);
        if (window.compare(packet, 8, "Speex   ") == 0)
            return unsupported("Speex audio in an Ogg file");
        return sniffOf(Sniff::Other);
    }
    // Containers libsndfile knows by their magic never go to libmpg123.
    for (const char* magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", ".snd", "dns.", "caff", "wvpk", "riff",
                              "2BIT", "NIST"}) {
        if (startsWith(window, magic))
            return sniffOf(Sniff::Other);
    }
    // Formats that no decoder here reads, named so that the user knows what
    // the file is.
    if (window.size() >= 8 && window.compare(4, 4, "ftyp") == 0 && audioStart == 0)
        return unsupported(mp4Codec(fd, fileSize) + " in an MP4 file");
    if (startsWith(window, "\x1A\x45\xDF\xA3")) {
        const bool webm = window.substr(0, 64).find("webm") != std::string::npos;
        return unsupported(matroskaCodec(window) + (webm ? " in a WebM file" : " in a Matroska file"));
    }
    if (startsWith(window, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"))
        return unsupported("Windows Media audio in an ASF file");
    // AAC's own framing counts where it comes before the first MPEG frames:
    // compressed AAC now and then holds a chain of MPEG look-alikes further on.
    const int64_t frames = findMpegFrames(window, audioStart, fileSize, kSearch);
    const size_t adtsEnd = frames >= 0 ? size_t(frames - audioStart) : std::min(window.size(), kSearch);
    for (size_t i = 0; i < adtsEnd && i + 7 <= window.size(); ++i) {
        if (uint8_t(window[i]) == 0xFF && adtsFrames(window, i, audioStart, fileSize))
            return unsupported("AAC audio in ADTS frames");
    }
    if (frames >= 0)
        return mpegAt(frames, fileSize);
    return sniffOf(Sniff::Other);
}
