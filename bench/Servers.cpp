/*
 * Runs a PulseAudio daemon and an Xvfb as child processes, each with its log in a scratch
 * directory, and ends them in the destructors. A constructor returns only once its server is
 * usable: a pactl call has succeeded, or the display number has come through a pipe. Otherwise it
 * ends the child and throws.
 */
#include "bench/Servers.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

SoundServer::SoundServer(const std::string& scratchParent) : m_dir(scratchParent, "pjb-pulse")
{
    std::filesystem::create_directories(m_dir / "runtime");
    std::filesystem::create_directories(m_dir / "home/.config");
    chmod((m_dir / "runtime").c_str(), 0700);
    // With -n the default script is not loaded, so the server has just the null sink and the Unix
    // socket named here.
    m_pid = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                   "--system=false", "--use-pid-file=no", "--log-target=stderr",
                   "--load=module-null-sink sink_name=null rate=48000 channels=2 format=float32le",
                   "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_dir.path() + "/native"},
                  {"HOME=" + m_dir.path() + "/home", "XDG_RUNTIME_DIR=" + m_dir.path() + "/runtime",
                   "XDG_CONFIG_HOME=" + m_dir.path() + "/home/.config", "PULSE_SERVER=" + serverString()},
                  m_dir / "server.log");
    if (m_pid <= 0)
        throw std::runtime_error("cannot start pulseaudio");
    const double deadline = now() + 10;
    while (now() < deadline) {
        if (pactl({"info"}))
            return;
        // A daemon that has already died ends the wait at once instead of using up the 10 s.
        if (waitChild(m_pid, 0).exited)
            break;
        sleepFor(0.02);
    }
    // The destructor does not run when a constructor throws, so the child has to be ended here.
    endChild(m_pid);
    throw std::runtime_error("pulseaudio did not answer within 10 s (see " + m_dir.path() + "/server.log)");
}

SoundServer::~SoundServer()
{
    endChild(m_pid);
}

std::vector<std::string> SoundServer::clientEnv() const
{
    return {"PULSE_SERVER=" + serverString()};
}

bool SoundServer::pactl(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {"pactl", "--server=" + serverString()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, {}, "/dev/null");
    if (pid <= 0)
        return false;
    const Exit e = waitChild(pid, 5000);
    if (!e.exited) {
        endChild(pid, 0);
        return false;
    }
    return WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0;
}

XServer::XServer() : m_dir("/tmp", "pjb-x")
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    m_pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                  {}, m_dir / "xvfb.log", fds[1]);
    // Without closing this copy of the write end, read() would never report end of file if Xvfb
    // died early.
    close(fds[1]);
    std::string number;
    const double deadline = now() + 10;
    pollfd p {fds[0], POLLIN, 0};
    while (now() < deadline) {
        if (poll(&p, 1, 100) > 0) {
            char c;
            // Xvfb ends the number with a newline: the bytes "9", "9", "\n" give the display
            // ":99".
            const ssize_t n = read(fds[0], &c, 1);
            if (n <= 0 || c == '\n')
                break;
            number += c;
        }
    }
    close(fds[0]);
    if (m_pid <= 0 || number.empty()) {
        endChild(m_pid);
        throw std::runtime_error("Xvfb did not start (see " + m_dir.path() + "/xvfb.log)");
    }
    m_display = ":" + number;
}

XServer::~XServer()
{
    endChild(m_pid);
}

}
