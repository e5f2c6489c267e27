#pragma once
// An output plays interleaved float frames that it pulls from a SampleSource.
//
// Lifecycle (all calls on the UI thread; one output serves one open file
// after another):
//   open(format, source, listener)  connect if need be and get ready to play, silent;
//                                    bounded wait
//   start()                          begin pulling and playing; playedFrames() restarts at 0
//   drop()                           fade out what is about to be heard over a few ms,
//                                    discard everything queued, wait until silent
//   start() ...                      again after drop(), or after outputDrained(), from
//                                    whatever the source holds then
//   close()                          drop() if playing, then let go of source and listener;
//                                    idempotent
//   open(...) ...                    the next file
// The destructor silences everything and releases it all.
//
// The end of a play: once the source is exhausted and everything pulled from
// it is queued, outputDrained() may come a little before the last frames have
// been heard (PulseOutput: about 50 ms), so that the owner can open and start
// the next file in time. Those last frames are not dropped: a close() after
// outputDrained() lets them play out, and a start() after it, or after a
// close() and an open() with the same format, plays its first frame right
// after them. playedFrames() counts every frame as heard from
// outputDrained() on.
//
// Threads: the output pulls from the source and calls the listener on a thread
// of its own, and never after close() returned. It never decides anything: it
// copies samples and reports.

#include "platform/media/AudioFormat.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Output thread only. Copies up to maxFrames frames to dst and returns how
    // many it copied. Never blocks.
    virtual int64_t pull(float* dst, int64_t maxFrames) = 0;
    // True once the source will never deliver another frame and every frame
    // has been pulled. Any thread.
    virtual bool exhausted() const = 0;
};

class OutputListener {
public:
    virtual ~OutputListener() = default;
    // Called on the output's thread; must not block (post, don't act).
    // The source is exhausted and everything pulled from it is queued; it will
    // have been heard shortly (see above) unless dropped.
    virtual void outputDrained() = 0;
    // The sound server went away or the stream failed; nothing plays any more.
    virtual void outputLost(const std::string& reason) = 0;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Throws EMCIDeviceError with a clear text when the output cannot play
    // this format or no sound server answers within a bounded wait.
    virtual void open(const AudioFormat& format, SampleSource& source, OutputListener& listener) = 0;
    virtual void start() = 0;
    // Returns the frames heard since the last start(), counting the faded ones.
    virtual int64_t drop() = 0;
    // Frames heard since the last start(), from the output's own timing, not
    // from what was written. Frozen after drop().
    virtual int64_t playedFrames() = 0;
    virtual void close() = 0;
};

using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

// The output that plays through the desktop's sound server (PulseAudio's
// native protocol; PipeWire serves it too).
std::unique_ptr<AudioOutput> makePulseOutput();
