#pragma once
// Tells from a file's bytes which decoder it needs, never from its name: a
// ".mp3" may hold FLAC, a ".wav" MPEG audio.

#include <cstdint>
#include <string>
#include <vector>

// A 32-bit little-endian value at `offset` that a decoder reads in place of
// the file's own bytes there.
struct HeaderPatch {
    int64_t offset = 0;
    uint32_t value = 0;
};

struct Sniff {
    enum Kind {
        Mpeg,         // MPEG audio frames in bytes [start, end)
        Vorbis,       // Ogg Vorbis
        Opus,         // Ogg Opus
        NoAudio,      // tags and nothing after them
        Unsupported,  // audio of a kind no decoder here reads: `what`
        Other,        // anything else: libsndfile decides
    } kind = Other;
    int64_t start = 0;
    int64_t end = 0;
    int64_t factFrames = -1;  // Other, an ADPCM or GSM 6.10 WAV: the frames its fact chunk tells
    int64_t blockFrames = 0;  // and the frames of one coded block
    // Other, a WAV whose header was never finished: its sizes as the
    // file's length gives them.
    std::vector<HeaderPatch> patches;
    std::string what;         // Unsupported: "AAC audio in an MP4 file"
};

// Sniffs the open regular file `fd` of `fileSize` bytes (> 0), reading it
// with pread only.
Sniff sniffContent(int fd, int64_t fileSize);

// Size in bytes of the MPEG audio frame whose 4-byte header starts at `h`, or
// 0 when those bytes are no valid header (free-format frames count as
// invalid). `sameStream` receives the bits that stay fixed along one stream
// (version, layer, sample rate) so that consecutive frames can be compared.
int mpegFrameSize(const unsigned char* h, uint32_t* sameStream = nullptr);
