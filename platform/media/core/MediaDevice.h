#pragma once
// One open audio file: its decoder, the thread that decodes it into a
// SampleRing, and the jobs that drive the component's output for it. The
// output belongs to the media component and serves one device after another.
//
// Threads and ownership: see AudioOutput.h. In short, the public members
// below run on the UI thread and never wait on the output: each command
// updates what the UI sees at once and posts a job to the output's command
// thread, which does the work in order. The device is shared (make() returns
// a shared_ptr): its jobs hold it until the output has let go of it.
//
// Positions are frames. The UI sees the position as each command leaves it
// (for a halt: the frame heard when it was given); the frame where a play
// resumes is always the exact one the output last heard, after the halt's
// fade.

#include "platform/media/format/AudioOutput.h"
#include "platform/media/format/Decoder.h"
#include "platform/media/core/OutputThread.h"
#include "platform/media/core/SampleRing.h"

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
    struct Events {
        // The play numbered `play` ends by itself: decoding has ended and the
        // output is about to take the last frames (told about 50 ms before
        // the last one is heard, so that the next entry can follow at once);
        // failed when the decoding failed.
        std::function<void(int64_t play, bool failed)> ended;
        // The play numbered `play` cannot go on because of the output: the
        // position stays at the last frame heard. `error` says why.
        std::function<void(int64_t play, const OutputError& error)> stuck;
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
    // Numbers the plays: each play() starts a new one.
    int64_t play() const { return m_playNumber; }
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
    MediaDevice(std::unique_ptr<Decoder> decoder, OutputThread& output, Events events,
                std::chrono::milliseconds serverWait);
    void decodeLoop();

    // Command thread.
    void openOutput(AudioOutput& out);
    void playJob(AudioOutput& out, int64_t play, uint64_t command);
    void haltJob(AudioOutput& out, uint64_t command);
    void lostJob(AudioOutput& out, uint64_t open, const OutputError& error);
    bool startOutput(AudioOutput& out, int64_t play, int64_t from, OutputThread::Clock::time_point deadline,
                     bool afterLoss = false);
    void startDecoding(int64_t from);
    void stopDecoding();
    bool waitPrefill();
    void publish(uint64_t command, int64_t frame, bool playing);

    std::unique_ptr<Decoder> m_decoder;
    OutputThread& m_thread;
    Events m_events;
    const std::chrono::milliseconds m_serverWait;
    const AudioFormat m_format;
    SampleRing m_ring;

    // Decoding thread control, under m_decodeMutex. The command thread asks
    // for a decoding run (from m_seekTo) by raising m_decodeWanted and
    // counting m_decodeRequested; the decoding thread counts the runs whose
    // seek it has done in m_decodeSought, and says whether it is inside a run
    // with m_decoding.
    std::mutex m_decodeMutex;
    std::condition_variable m_decodeChanged;
    std::thread m_decodeThread;
    bool m_quit = false;
    bool m_decodeWanted = false;
    bool m_decoding = false;
    int64_t m_seekTo = 0;
    int64_t m_decodeRequested = 0;
    int64_t m_decodeSought = 0;

    // Shared with the decoding and output threads.
    std::atomic<bool> m_eof{false};            // no frame follows what is in the ring
    std::atomic<bool> m_decodeFailed{false};
    std::atomic<bool> m_endReported{false};
    std::atomic<bool> m_ringTouched{false};    // the output pulled from this decoding run
    std::atomic<bool> m_played{false};         // a play has started
    std::atomic<bool> m_closing{false};        // close() was called
    std::atomic<int64_t> m_outputPlay{0};      // the play the output plays now
    std::atomic<uint64_t> m_jobCommand{0};     // the command the command thread carries out
    std::atomic<uint64_t> m_opens{0};          // opens of the output, counted as each begins
    std::atomic<int64_t> m_decodedUpTo{0};     // absolute frame after the last one pushed
    std::atomic<int64_t> m_maxDecoded{0};      // the furthest frame ever decoded
    std::atomic<int64_t> m_endFrame{-1};       // where decoding reached the end, once known

    // Command thread only.
    bool m_finished = false;       // closed: no job touches the output any more
    bool m_outputOpen = false;     // the output is open for this device
    bool m_outputStarted = false;  // ... and started (not dropped since)
    int64_t m_resumeFrame = 0;     // where the next play starts
    int64_t m_startedAt = 0;       // the frame the output's current start began at
    int64_t m_decodeFrom = -1;     // where the decoding run under way started, -1 when none

    // Published by the command thread for the UI, under m_publishMutex: the
    // command last done and the position it left.
    mutable std::mutex m_publishMutex;
    uint64_t m_doneCommand = 0;
    int64_t m_donePosition = 0;
    bool m_donePlaying = false;

    // UI thread.
    uint64_t m_command = 0;        // commands posted that move the position
    int64_t m_estimate = 0;        // the position until the command thread catches up
    int64_t m_playNumber = 0;
    bool m_playing = false;
    bool m_closed = false;
};
