#pragma once
// One open audio file: its decoder, the thread that decodes it into a
// SampleRing, and the output that plays from the ring. The output belongs to
// the media component and serves one device after another; the device opens
// it when made and closes it when destroyed.
//
// Threads: the UI thread calls every public member; the decoding thread is the
// only one that touches the decoder; the output's thread pulls from the ring
// and reports through OutputListener. Nothing here decides what plays next:
// the end of playing is posted to the UI thread through `ended`.

#include "platform/media/AudioOutput.h"
#include "platform/media/Decoder.h"
#include "platform/media/SampleRing.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class MediaDevice : public SampleSource, public OutputListener {
public:
    // `ended(failed, run)` is called on the output's thread once the play
    // numbered `run` has ended by itself: every frame decoded and handed to
    // the output, which tells shortly before the last one is heard (failed
    // false), or the output lost or the decoding failed (failed true). It
    // must post, not act.
    using EndedCallback = std::function<void(bool failed, int64_t run)>;
    // `output` must outlive the device.
    MediaDevice(std::unique_ptr<Decoder> decoder, AudioOutput& output, EndedCallback ended);
    // Closes the output (which lets the last frames of a play that ended by
    // itself be heard) and stops the decoding thread, waiting.
    ~MediaDevice() override;

    const AudioFormat& format() const { return m_format; }
    // Numbers the plays: each play() starts a new one.
    int64_t run() const { return m_runId; }

    // Starts playing at `frame`; returns once the first frames are decoded
    // and the output has started.
    void play(int64_t frame);
    // Silences the output (with a short fade) and stops decoding; returns the
    // frame reached. Harmless when not playing.
    int64_t halt();
    // The frame heard now while playing, otherwise where the last play halted.
    int64_t positionFrame() const;
    // The length in frames: the file's own where it tells it (grown if the
    // decoding runs past it), INT64_MAX while unknown, and once a play has
    // decoded to the end, exactly where the decoding ended.
    int64_t lengthFrames() const;
    // A play that ended by itself leaves the position at the end. The output
    // is not silenced: its last frames may still be playing.
    void settleAtEnd();
    // The output was lost; the device can no longer play.
    bool lost() const { return m_lost; }
    void setPositionFrame(int64_t frame) { m_startFrame = frame; m_playing = false; }

    // SampleSource, on the output's thread.
    int64_t pull(float* dst, int64_t maxFrames) override;
    bool exhausted() const override;
    // OutputListener, on the output's thread.
    void outputDrained() override;
    void outputLost(const std::string& reason) override;

private:
    void decodeLoop();
    void stopDecoding();

    std::unique_ptr<Decoder> m_decoder;
    AudioOutput& m_output;
    EndedCallback m_ended;
    AudioFormat m_format;
    const int64_t m_fileLength;   // Decoder::kUnknownLength when unknown
    SampleRing m_ring;

    // Decoding thread control, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_quit = false;
    bool m_run = false;            // the thread is to decode
    bool m_busy = false;           // the thread is decoding (acknowledges m_run)
    int64_t m_seekTo = -1;         // where the next run starts
    int64_t m_generation = 0;      // counts runs; the prefill wait watches it
    int64_t m_started = -1;        // generation whose seek is done

    // Shared with the decoding and output threads.
    std::atomic<bool> m_eof{false};            // no frame follows what is in the ring
    std::atomic<bool> m_decodeFailed{false};
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_endReported{false};
    std::atomic<int64_t> m_runId{0};
    std::atomic<int64_t> m_decodedUpTo{0};     // absolute frame after the last one pushed
    std::atomic<int64_t> m_maxDecoded{0};      // the furthest frame ever decoded
    std::atomic<int64_t> m_endFrame{-1};       // where decoding reached the end, once known

    // UI thread.
    int64_t m_startFrame = 0;
    bool m_playing = false;
};
