#pragma once
// A decoder turns one audio file into interleaved float frames.
//
// Lifecycle: openDecoder(path) -> format()/lengthFrames() -> read()/seek() ...
// -> destroy. A decoder handle is not thread-safe: after opening, exactly one
// thread (the device's decoding thread) may call it.

#include "platform/media/AudioFormat.h"
#include <cstdint>
#include <memory>
#include <string>

class Decoder {
public:
    enum class Status { Ok, End, Error };
    struct ReadResult {
        int64_t frames = 0;       // frames written to the buffer
        Status status = Status::Ok;  // End: no frames follow; Error: decoding failed
    };

    static constexpr int64_t kUnknownLength = -1;

    virtual ~Decoder() = default;
    virtual AudioFormat format() const = 0;
    // Exact length in frames where the file tells it, else kUnknownLength.
    virtual int64_t lengthFrames() const = 0;
    // Reads up to maxFrames frames into out (maxFrames * channels floats),
    // each sample clamped to [-1, 1]. A read that returns fewer frames than
    // asked is not yet the end: only Status::End is.
    virtual ReadResult read(float* out, int64_t maxFrames) = 0;
    // Moves to frame `frame` (0 = start); false when the decoder cannot.
    virtual bool seek(int64_t frame) = 0;
};

// Opens the file at `path`, choosing the decoder from the file's content,
// never from its name: MPEG audio through libmpg123, anything else libsndfile
// reads through libsndfile. Refuses, with EMCIDeviceError and a text that
// says what is wrong, anything that is not a regular file, is not audio, holds
// no audio frames, whose first frames do not decode, or has a channel count or
// rate outside AudioFormat's limits.
std::unique_ptr<Decoder> openDecoder(const std::string& path);
