#pragma once
// Tells from a file's bytes which decoder it needs, never from its name: a
// ".mp3" may hold FLAC, a ".wav" MPEG audio.

#include <cstdint>

struct Sniff {
    enum Kind {
        Mpeg,     // MPEG audio frames in bytes [start, end)
        NoAudio,  // tags and nothing after them
        Other,    // anything else: libsndfile decides
    } kind = Other;
    int64_t start = 0;
    int64_t end = 0;
    int64_t factFrames = -1;  // Other, an ADPCM WAV: the frames its fact chunk tells
    int64_t blockFrames = 0;  // and the frames of one coded block
};

// Sniffs the open regular file `fd` of `fileSize` bytes (> 0), reading it
// with pread only.
Sniff sniffContent(int fd, int64_t fileSize);

// Size in bytes of the MPEG audio frame whose 4-byte header starts at `h`, or
// 0 when those bytes are no valid header (free-format frames count as
// invalid). `sameStream` receives the bits that stay fixed along one stream
// (version, layer, sample rate) so that consecutive frames can be compared.
int mpegFrameSize(const unsigned char* h, uint32_t* sameStream = nullptr);
