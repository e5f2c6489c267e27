#pragma once
// The fade-out every drop ends in, as a pure function of the samples.
//
// fadeOut(samples, frames, channels, fadeFrames) scales frame i of the block
// by (fadeFrames - i) / (fadeFrames + 1): from just below full level down to
// just above silence, in equal steps, so that no step between two samples is
// larger than the signal's own plus level / (fadeFrames + 1). Frames from
// fadeFrames on become silence. A block shorter than the fade (the source had
// no more) is faded as the start of the full fade and ends where it ends.

#include <algorithm>
#include <cstdint>

inline float fadeOutGain(int64_t frame, int64_t fadeFrames)
{
    if (frame >= fadeFrames || fadeFrames <= 0)
        return 0.f;
    return static_cast<float>(fadeFrames - frame) / static_cast<float>(fadeFrames + 1);
}

inline void fadeOut(float* samples, int64_t frames, int channels, int64_t fadeFrames)
{
    for (int64_t f = 0; f < frames; ++f) {
        const float gain = fadeOutGain(f, fadeFrames);
        float* frame = samples + f * channels;
        std::for_each(frame, frame + channels, [gain](float& s) { s *= gain; });
    }
}
