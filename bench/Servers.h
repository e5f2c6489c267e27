#pragma once
// The benchmark's own servers: a PulseAudio server with a null sink (and,
// on request, a pipe sink that writes what it plays to a FIFO), and an Xvfb.

#include "bench/Process.h"

#include <memory>
#include <string>
#include <vector>

namespace bench {

class SoundServer {
public:
    // Starts pulseaudio with a null sink "null" (48 kHz stereo float) as the
    // default sink; throws std::runtime_error when it does not answer in 10 s.
    explicit SoundServer(const std::string& scratchParent = "/tmp");
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    pid_t pid() const { return m_pid; }
    std::string serverString() const { return "unix:" + m_dir.path() + "/native"; }
    // Environment entries that send a client to this server.
    std::vector<std::string> clientEnv() const;
    // Runs pactl against this server; true on exit status 0.
    bool pactl(const std::vector<std::string>& args) const;
    const ScratchDir& dir() const { return m_dir; }

private:
    ScratchDir m_dir;
    pid_t m_pid = -1;
};

class XServer {
public:
    // Starts Xvfb on a display number it picks itself (-displayfd).
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return m_display; }

private:
    ScratchDir m_dir;
    pid_t m_pid = -1;
    std::string m_display;
};

}
