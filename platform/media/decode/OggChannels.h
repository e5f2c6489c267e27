#pragma once
// Vorbis and Opus put 3 to 8 channels in their own order (front left,
// centre, front right, ...); the outputs take WAV's (front left, front right,
// centre, LFE, ...).

#include <cstdint>

// The Vorbis channel that WAV's channel `wavChannel` of `channels` is.
inline int vorbisChannelFor(int channels, int wavChannel)
{
    static constexpr int8_t kMaps[9][8] = {
        {}, {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 5, 3, 4}, {0, 2, 1, 6, 5, 3, 4},
        {0, 2, 1, 7, 5, 6, 3, 4}};
    return channels >= 1 && channels <= 8 ? kMaps[channels][wavChannel] : wavChannel;
}
