#pragma once
// An output that plays into nothing, paced in real time (or a set number of
// times faster): the tests' stand-in for a sound server (the program never
// uses it; threads: platform/media/format/AudioOutput.h). Its Control switches simulate
// the faults of a real output, and it can record every frame it "played".

#include "platform/media/format/AudioOutput.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class NullOutput : public AudioOutput {
public:
    // Shared between the test and every NullOutput made from it; thread-safe.
    struct Control {
        std::atomic<bool> failOpen{false};   // open() throws as if no sound server answered
        std::atomic<bool> refuseOpen{false}; // open() throws as if the server refused the stream
        std::atomic<bool> stall{false};      // stops consuming, as a hung server would
        std::atomic<bool> lose{false};       // reports the output lost at its next period
        std::atomic<int> opened{0};          // outputs opened so far
        std::atomic<int> live{0};            // outputs open now
        std::atomic<bool> record{false};     // keep every played sample in rendered
        std::atomic<int> speedup{1};         // plays this many times faster than real time
        std::atomic<bool> finish{false};     // the output playing now plays the rest of its source
                                             // at once, then clears this and reports drained
        std::atomic<int> drained{0};         // drained reports made so far (counted once made)
        std::atomic<int> lost{0};            // loss reports made so far (counted once made)
        std::atomic<int> dropped{0};         // drops done so far, their fades rendered
        std::atomic<int> interactive{-1};    // the last setInteractive() (0 or 1), -1 before any
        std::atomic<int> hints{0};           // setInteractive() calls so far
        std::atomic<int> prepares{0};        // prepare() calls so far

        std::vector<float> takeRendered();
        void appendRendered(const float* samples, size_t count);

    private:
        std::mutex m_mutex;
        std::vector<float> m_rendered;
    };

    explicit NullOutput(std::shared_ptr<Control> control);
    ~NullOutput() override;

    void open(const AudioFormat& format, SampleSource& source, OutputListener& listener) override;
    void start() override;
    int64_t drop() override;
    int64_t playedFrames() override;
    void close() override;
    void abandon() override;
    void setInteractive(bool interactive) override;
    void prepare() override;

    static constexpr int kPeriodMs = 10;
    static constexpr int kFadeMs = ::kFadeMs;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

OutputFactory nullOutputFactory(std::shared_ptr<NullOutput::Control> control);
