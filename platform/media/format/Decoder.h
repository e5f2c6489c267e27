#pragma once
// A decoder turns one audio file into interleaved float frames.
//
// Lifecycle: openDecoder(path) (DecoderFactory.h) -> format()/lengthFrames()
// -> read()/seek() ... -> destroy. A decoder handle is not thread-safe: after
// opening, exactly one thread (the device's decoding thread) may call it;
// lengthFrames() alone may be asked from any thread.
//
// Each decoder implements decode() and seekTo(); the reading contract that
// every caller relies on (clamping, the order of frames and status) is kept
// here, once.

#include "platform/media/format/AudioFormat.h"

#include <cstdint>

class Decoder {
public:
    enum class Status { Ok, End, Error };
    struct ReadResult {
        int64_t frames = 0;          // frames written to the buffer
        Status status = Status::Ok;  // End: no frames follow; Error: decoding failed
    };

    static constexpr int64_t kUnknownLength = -1;

    virtual ~Decoder() = default;
    virtual AudioFormat format() const = 0;
    // Exact length in frames where known, else kUnknownLength. A decoder that
    // counts its frames in the background may turn an unknown length into
    // the exact one later; the value never changes otherwise. Safe to call
    // from any thread.
    virtual int64_t lengthFrames() const = 0;

    // Reads up to maxFrames frames into out (maxFrames * channels floats),
    // each sample clamped to [-1, 1]. A read that returns fewer frames than
    // asked is not yet the end: only Status::End is. Frames decoded before
    // the end or an error are delivered with Status::Ok; the end or the
    // error follows on the next call, and stays until a seek.
    ReadResult read(float* out, int64_t maxFrames);
    // Moves to frame `frame` (0 = start); false when the decoder cannot.
    bool seek(int64_t frame);

protected:
    // Decodes up to maxFrames frames (1 or more) into out; called only while
    // the status is Ok. Returns the frames written and sets `status` to End
    // or Error once no more follow; may return fewer frames than asked with
    // Status::Ok.
    virtual int64_t decode(float* out, int64_t maxFrames, Status& status) = 0;
    // Moves to `frame`, checked to be >= 0 and not beyond a known length.
    virtual bool seekTo(int64_t frame) = 0;
    // Where the last read left the decoder.
    Status status() const { return m_status; }

private:
    Status m_status = Status::Ok;
};
