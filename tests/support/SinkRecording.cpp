/*
 * Lets a recorder process write raw stereo floats to a file, and reads that file by its length
 * even while it grows. The constructor waits for the first whole frame; a recorder that does not
 * start, ends early or delivers nothing in time is dropped. Positions count in frames of two
 * floats, 8 bytes, from the file's start.
 */
#include "tests/support/SinkRecording.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace testing_support {

SinkRecording::SinkRecording(Launch recorder, const std::string& folder)
{
    if (recorder.argv.empty())
        return;
    // The object's address keeps apart recordings that live at the same time in one folder.
    m_path = folder + "/recording-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".raw";
    recorder.stdoutPath = m_path;
    m_process = std::make_unique<Process>(recorder);
    if (!m_process->started()) {
        m_process.reset();
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (framesSoFar() == 0) {
        if (std::chrono::steady_clock::now() >= deadline || !m_process->running()) {
            m_process.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

SinkRecording::~SinkRecording()
{
    m_process.reset();
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
}

long long SinkRecording::framesSoFar() const
{
    struct stat st {};
    if (m_path.empty() || stat(m_path.c_str(), &st) != 0)
        return 0;
    // Rounds down to whole frames: 20 bytes give 2.
    return st.st_size / static_cast<long long>(2 * sizeof(float));
}

std::vector<float> SinkRecording::samplesFrom(long long frame) const
{
    std::vector<float> samples;
    const long long frames = framesSoFar() - frame;
    std::ifstream in(m_path, std::ios::binary);
    if (frames <= 0 || !in)
        return samples;
    in.seekg(static_cast<std::streamoff>(frame * 2 * sizeof(float)));
    samples.resize(static_cast<size_t>(frames) * 2);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    // Keeps whole frames of what was really read: 28 bytes are 7 floats, cut to 6.
    samples.resize(static_cast<size_t>(in.gcount()) / sizeof(float) / 2 * 2);
    return samples;
}

std::vector<float> SinkRecording::stop()
{
    if (m_process)
        m_process->stop(SIGINT, 3000);
    m_process.reset();
    return samplesFrom(0);
}

}
