#pragma once
// What a sound server's null sink plays, as a recorder process (parec,
// pw-record) writes it: 48 kHz stereo float32, raw, into a file that grows
// while it runs. Each server's Recorder says which program to run; reading
// the recording is the same for all.

#include "tests/support/Process.h"

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class SinkRecording {
public:
    // Runs `recorder` (its stdout goes to a file in `folder`) and waits up to
    // 5 s until samples arrive: the null sink plays silence while idle, so
    // the file grows once the recorder runs. An empty argv records nothing.
    SinkRecording(Launch recorder, const std::string& folder);
    virtual ~SinkRecording();
    SinkRecording(const SinkRecording&) = delete;
    SinkRecording& operator=(const SinkRecording&) = delete;

    // True once the recorder delivers samples.
    bool running() const { return m_process != nullptr; }
    // Frames recorded so far (the file's length).
    long long framesSoFar() const;
    // The whole frames recorded from `frame` on, while the recorder goes on.
    std::vector<float> samplesFrom(long long frame) const;
    // Stops the recorder and returns the interleaved stereo samples.
    std::vector<float> stop();

private:
    std::string m_path;
    std::unique_ptr<Process> m_process;
};

}
