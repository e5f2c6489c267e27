#pragma once
// One open audio file: its decoder, the thread that decodes it into a
// SampleRing, and the jobs that drive the component's output for it. The
// output belongs to the media component and serves one device after another.
//
// Threads, ownership and the one command id: AudioOutput.h. The device is
// shared (make() returns a shared_ptr): its jobs hold it until the output has
// let go of it.
//
// Positions are frames. The UI sees the position as each command leaves it
// (for a halt: the frame heard when it was given); the frame where a play
// resumes is always the exact one the output last heard, after the halt's
// fade.

#include "platform/media/format/AudioOutput.h"
#include "platform/media/format/Decoder.h"
#include "platform/media/core/OutputThread.h"
#include "platform/media/format/SampleRing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class MediaDevice final : public SampleSource, public OutputListener, public std::enable_shared_from_this<MediaDevice> {
public:
    // Called on the command or an output thread; both must post, not act.
    // `command` is the id of the play that ends or is stuck: the component
    // acts only on its device's lastCommand().
    struct Events {
        // The play ends by itself: decoding has ended and the output has
        // taken the last frames (outputDrained(): they are still to be
        // heard); failed when the decoding failed.
        std::function<void(uint64_t command, bool failed)> ended;
        // The play cannot go on because of the output: the position stays at
        // the last frame heard. `error` says why.
        std::function<void(uint64_t command, const OutputError& error)> stuck;
    };

    // Opens the output for the decoder's format on `output`'s command thread.
    // `output` must outlive the device's jobs (the component's OutputThread
    // runs them all before it goes). A play that lost its server waits up to
    // `serverWait` for one to take its stream before it reports itself
    // stuck; any other play that the output cannot start reports it at once.
    static std::shared_ptr<MediaDevice> make(std::unique_ptr<Decoder> decoder, OutputThread& output, Events events,
                                             std::chrono::milliseconds serverWait);
    // Stops the decoding thread, waiting. The output let go of the device
    // before (its close job holds the last reference but one).
    ~MediaDevice() override;

    // --- UI thread -------------------------------------------------------------
    const AudioFormat& format() const { return m_format; }
    // The id of the command posted last, unique among all devices; while
    // playing, that of the play.
    uint64_t lastCommand() const { return m_lastCommand; }
    // Starts playing where the position stands.
    void startPlay();
    // Silences the output (with a short fade) and stops decoding. Harmless
    // when not playing.
    void halt();
    // Moves a halted device to `frame`.
    void seek(int64_t frame);
    // A play that ended by itself leaves the position at the end. The output
    // is not silenced: its last frames may still be playing.
    void settleAtEnd();
    // The play could not go on (Events::stuck): the device is halted where
    // the output last heard, and nothing is posted.
    void settleStuck();
    // Lets the output go (after the last frames of a play that ended by
    // itself have been heard). The device lives on until that is done.
    void close();
    bool playing() const { return m_playing; }
    // The frame heard now while playing, otherwise where the position stands.
    int64_t positionFrame() const;
    // The length in frames: the file's own where it tells it (grown if the
    // decoding runs past it), kUnknownLength while unknown, and once a play
    // has decoded to the end, exactly where the decoding ended. Any thread.
    int64_t lengthFrames() const;
    // As long as can be told, so that no position reaches it.
    static constexpr int64_t kUnknownLength = std::numeric_limits<int64_t>::max();

    // --- output threads ----------------------------------------------------------
    int64_t pull(float* dst, int64_t maxFrames) override;
    bool exhausted() const override;
    void outputDrained() override;
    void outputLost(OutputFault fault, const std::string& reason) override;

private:
    // The device's state as the command thread leaves it after each command.
    struct State {
        uint64_t command = 0;   // the id of the command carried out last
        int64_t position = 0;   // where it left the position; while playing,
                                // the frame the output's start began at
        bool playing = false;   // the output is started
        bool operator==(const State&) const = default;
    };
    // The decoding thread's run, under m_decodeMutex. The command thread asks
    // (Asked, from m_seekTo) and stops (Stop, answered with Idle); the
    // decoding thread takes a run (Seeking), has done its seek (Filling) and
    // goes Idle when the run reaches the end or is stopped.
    enum class Run { Idle, Asked, Seeking, Filling, Stop, Quit };

    MediaDevice(std::unique_ptr<Decoder> decoder, OutputThread& output, Events events,
                std::chrono::milliseconds serverWait);
    void decodeLoop();
    // UI thread: gives the command its id (lastCommand()) and posts it.
    template <class Job>
    void post(Job job);

    // Command thread.
    void openOutput(AudioOutput& out);
    void playJob(AudioOutput& out, uint64_t command);
    void haltJob(AudioOutput& out, uint64_t command);
    void lostJob(AudioOutput& out, const OutputError& error);
    void open(AudioOutput& out);
    int64_t dropOutput(AudioOutput& out);
    bool startOutput(AudioOutput& out, uint64_t command, int64_t from, OutputThread::Clock::time_point deadline,
                     bool afterLoss = false);
    void startDecoding(int64_t from);
    void stopDecoding();
    bool waitPrefill();
    void publish(uint64_t command, int64_t position, bool playing);
    // Any thread; never call into the output while holding m_stateMutex
    // (the output's threads take it inside their loop's lock).
    State state() const;

    std::unique_ptr<Decoder> m_decoder;
    OutputThread& m_thread;
    Events m_events;
    const std::chrono::milliseconds m_serverWait;
    const AudioFormat m_format;
    SampleRing m_ring;

    std::mutex m_decodeMutex;
    std::condition_variable m_decodeChanged;
    std::thread m_decodeThread;
    Run m_run = Run::Idle;
    int64_t m_seekTo = 0;

    // Shared with the decoding and output threads.
    std::atomic<bool> m_eof{false};            // no frame follows what is in the ring
    std::atomic<bool> m_decodeFailed{false};
    std::atomic<bool> m_endReported{false};    // outputDrained() was told since the start
    std::atomic<bool> m_ringTouched{false};    // the output pulled from this decoding run
    std::atomic<bool> m_played{false};         // a play has started
    std::atomic<bool> m_outputLost{false};     // the output's current open reported a loss
    std::atomic<int64_t> m_decodedUpTo{0};     // absolute frame after the last one pushed
    std::atomic<int64_t> m_maxDecoded{0};      // the furthest frame ever decoded
    std::atomic<int64_t> m_endFrame{-1};       // where decoding reached the end, once known

    // Command thread only.
    bool m_outputOpen = false;     // the output is open for this device
    int64_t m_decodeFrom = -1;     // where the decoding run under way started, -1 when none

    // Written by the command thread only, under m_stateMutex; it reads it
    // without the lock, everyone else through state().
    mutable std::mutex m_stateMutex;
    State m_state;

    // UI thread (m_closed is read by the command thread too).
    uint64_t m_lastCommand = 0;
    int64_t m_estimate = 0;        // the position until the command thread catches up
    bool m_playing = false;
    std::atomic<bool> m_closed{false};
};
