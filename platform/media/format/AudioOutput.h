#pragma once
// The output interface, and the one place where the threads of the media
// component and the rules between them are written down. Every other header
// of platform/media points here.
//
// Threads
//   UI thread       TMediaPlayer and the public members of MediaDevice. It
//                   never calls an output's commands and never waits on a
//                   sound server: each command sets what the UI shows at
//                   once, takes a new command id and posts a job with it to
//                   the output's command thread.
//   command thread  One per output (OutputThread). The only caller of
//                   open(), start(), drop() and close(). These may wait on
//                   the server, each for a bounded time (open at most about
//                   2 s, the others well under that), and end their waits at
//                   once after abandon(). It owns each device's state (output
//                   open or started, the position, the decoding run asked
//                   for) and, after each job, publishes one snapshot under
//                   one lock: the id of the command carried out and the
//                   position it left. The UI reads the device's state from
//                   that snapshot alone, and only once its id is that of the
//                   command it posted last (until then it shows what it set
//                   itself). Nobody calls into the output while holding that
//                   lock: the listener takes it inside the output's loop.
//   output threads  The output's own (libpulse's mainloop, PipeWire's loop
//                   and data thread, the native output's feed: StreamFeed.h).
//                   They pull samples from the SampleSource
//                   and report through the OutputListener. They never block,
//                   never take a lock that the UI or the command thread holds
//                   while waiting, and the listener only posts.
//   decoding thread One per MediaDevice: the only user of its decoder and the
//                   only producer of its SampleRing (SampleRing.h). It takes
//                   the runs the command thread asks for.
//   playedFrames() and abandon() may be called from any thread and never
//   wait on the server (taking the output's loop lock briefly is fine).
//
// The command id is the one test of "still current": command ids are unique
// over all devices, the end or failure of a play reaches the UI with the id
// of the command that started it, and the UI acts on it only while that is
// still its device's last command. A loss needs no id either: the device
// forgets any loss reported to it at its next open, since an output calls
// its listener only until its close() returns.
//
// Ownership
//   TMediaPlayer owns the OutputThread, which owns the output for its whole
//   life and serves one MediaDevice after another. A MediaDevice is shared by
//   the component and the jobs it posts; the output refers to it (as source
//   and listener) from open() until close() returns, and the device's own
//   close job keeps it alive that long. The OutputThread's destructor runs
//   every job still queued, after abandon() if they take too long, so nothing
//   refers to a device or to the component once it returns.
//
// Lifecycle of an output (command thread; one open file after another):
//   prepare()                        optional, before the first open: connect, silent
//   open(format, source, listener)  connect if need be and get ready to play, silent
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
// Fades: every drop() ends in a fade of kFadeMs. An output fades the samples
// before they leave this process, or rewrites queued samples only where the
// server takes them back (PulseAudio's sinks rewind: PulseOutput.h); never
// audio the server may already have passed on.
//
// The end of a play: outputDrained() comes once the source is exhausted and
// everything pulled from it is queued, a little before the last frames have
// been heard. Those last frames are not dropped: a close() after
// outputDrained() lets them play out, and a start() after it, or after a
// close() and an open() with the same format, plays its first frame right
// after them. playedFrames() counts every frame as heard from
// outputDrained() on.
//
// Losing the server: outputLost() reports it, with playedFrames() frozen at
// the last frame known to be heard. The owner then closes the output and
// opens it again (a new connection), for as long as it chooses to wait.
//
// An output never decides anything: it copies samples and reports.

#include "platform/media/format/AudioFormat.h"
#include "platform/media/format/EMCIDeviceError.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Output threads only. Copies up to maxFrames frames to dst and returns
    // how many it copied. Never blocks.
    virtual int64_t pull(float* dst, int64_t maxFrames) = 0;
    // True once the source will never deliver another frame and every frame
    // has been pulled. Any thread.
    virtual bool exhausted() const = 0;
};

// Why an output cannot play. Only Unplayable is a fault of the file; the
// others would stop every entry alike.
enum class OutputFault {
    NoServer,      // no sound server runs, or it went away
    NotAnswering,  // a server is there but did not answer in time (hung, overloaded)
    NoDevice,      // the server has no sound output device (no sink) to play to
    Refused,       // the server refuses the stream
    Unplayable,    // the output cannot play this file's format
};

// What open() and start() throw. what() is a short text for the user, such
// as "the sound server refused the stream: Invalid argument"; the component
// puts the file name and what to do around it.
class OutputError : public EMCIDeviceError {
public:
    OutputError(OutputFault fault, const std::string& text) : EMCIDeviceError(text), m_fault(fault) {}
    OutputFault fault() const { return m_fault; }

private:
    OutputFault m_fault;
};

class OutputListener {
public:
    virtual ~OutputListener() = default;
    // Called on an output thread; must not block (post, don't act).
    // The source is exhausted and everything pulled from it is queued; it will
    // have been heard shortly (see above) unless dropped.
    virtual void outputDrained() = 0;
    // The sound server went away or the stream failed (NoServer, Refused),
    // its last output device went (NoDevice), or it did not answer a start
    // in time (NotAnswering); nothing plays any more.
    virtual void outputLost(OutputFault fault, const std::string& reason) = 0;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Command thread. Throws OutputError when the output cannot play this
    // format or no sound server answers within a bounded wait (about 2 s).
    virtual void open(const AudioFormat& format, SampleSource& source, OutputListener& listener) = 0;
    // Command thread. Throws OutputError (NotAnswering) when the server does
    // not take the start within a bounded wait, or reports that later through
    // outputLost(); throws it (NoServer) once outputLost() has been reported,
    // (NoDevice) when the server has no output device left.
    virtual void start() = 0;
    // Command thread. Returns the frames heard since the last start(),
    // counting the faded ones.
    virtual int64_t drop() = 0;
    // Any thread, never waits on the server. Frames heard since the last
    // start(), from the output's own timing, not from what was written.
    // Frozen after drop() and after outputLost().
    virtual int64_t playedFrames() = 0;
    // Command thread.
    virtual void close() = 0;
    // Any thread. The owner is going away: the wait under way and every later
    // one ends at once. Fades may be cut short; nothing else is required.
    virtual void abandon() = 0;
    // Command thread. The name a desktop shows for what plays (the entry's
    // file name), from the next open() on, and at once where the output can.
    virtual void setMediaName(const std::string& /*name*/) {}
    // Command thread. Gets ready, while nothing is open, for a first open()
    // and start() that are heard as soon as a later start(): connects and
    // sets up, silent, what open() would, keeping to setInteractive() as a
    // stopped output does. Waits on the server as open() may (bounded, ended
    // by abandon()); gives up quietly, and open() then tries again and
    // reports. Nothing by default.
    virtual void prepare() {}
    // Command thread. Whether the user may be about to give a command (the
    // window is active or under the pointer) or not: an output may answer
    // faster at a cost while it is, and save while it is not. Only how soon
    // a command is heard may differ, never what is heard. Nothing by default.
    virtual void setInteractive(bool /*interactive*/) {}
};

using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

// The length of every fade: an output's fade-out at a drop() and the owner's
// fade-in where a play resumes mid-entry.
constexpr int kFadeMs = 5;
