// CPU and wake-ups of playing a 60 s MP3 on PipeWire with the native output,
// against pw-play playing the same audio as WAV, and of 10 s paused; with
// the window not active (the focus and the pointer elsewhere, from
// kLeftSeconds before the span measured on: past the player's hold of its
// small block) against pw-play at its default (100 ms, which the graph
// clamps to 2048 frames), and with the window active against pw-play asking
// for 512 frames. The player is alone on its graph, whose block size is left
// to the clients; it plays the MP3 twice over, so that it still plays through
// the whole span.
//
// Each run has its own two PipeWire servers (one for plejer, one for
// pw-play) and its own Xvfb; the runs play at the same time, each side by
// side with its reference. "Server" is pipewire, wireplumber and
// pipewire-pulse together. Wake-ups are the context switches of every thread
// of a process (voluntary and not), over the same span.

#include "bench/DrivenWindow.h"
#include "bench/Measure.h"
#include "bench/Rows.h"
#include "bench/Servers.h"

#include "platform/media/output/PipeWireOutput.h"

#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

constexpr double kPlaySeconds = 60.0;
constexpr double kIdleSeconds = 10.0;
constexpr double kLeftSeconds = 22.0;

struct Mode {
    const char* prefix;
    bool active;
    const char* pwPlayLatency;   // pw-play's --latency, in frames of the file (44.1 kHz); empty: its default
    const char* reference;
};
// pw-play's 512 frames at 44.1 kHz are 557 at the graph's 48 kHz, which the
// graph rounds down to its power-of-two block of 512.
constexpr Mode kModes[] = {
    {"PipeWire, window not active: ", false, "", "pw-play (default: 2048-frame blocks), same audio as WAV"},
    {"PipeWire, window active: ", true, "512", "pw-play --latency=512 (512-frame blocks), same audio as WAV"},
};

// Context switches of every live thread of `pid`.
int64_t switches(pid_t pid)
{
    int64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    // A process that has gone counts as 0 switches, so run() keeps a sample of pw-play from before
    // its end.
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return total;
}

// A set of processes with one sample of them. Copies carry the pids, so run() makes a copy per
// moment and calls take() on it; cpu[i] belongs to pids[i] in each copy, which between() relies
// on.
struct Group {
    explicit Group(std::vector<pid_t> p) : pids(std::move(p)) {}
    std::vector<pid_t> pids;
    std::vector<CpuSample> cpu;
    int64_t wakeups = 0;
    void take()
    {
        cpu.clear();
        wakeups = 0;
        for (pid_t p : pids) {
            cpu.push_back(sampleCpu(p));
            wakeups += switches(p);
        }
    }
};

// CPU seconds and wake-ups of `g` between its two samples.
std::pair<double, double> between(const Group& a, const Group& b)
{
    // Samples are paired by index, so both groups must hold the same pids in the same order. Two
    // processes that used 1.2 s and 0.3 s, with 900 switches rising to 1500, give {1.5, 600}.
    double cpu = 0;
    for (size_t i = 0; i < a.cpu.size() && i < b.cpu.size(); ++i)
        cpu += cpuBetween(a.cpu[i], b.cpu[i]);
    return {cpu, double(b.wakeups - a.wakeups)};
}

// Results of one run as CPU seconds and context switches over the whole span; pipewireCostRows
// divides them by time. A non-empty error keeps the run out of the medians.
struct Run {
    double player = 0, server = 0, playerWakeups = 0, serverWakeups = 0;
    double pwPlay = 0, pwPlayServer = 0, pwPlayWakeups = 0, pwPlayServerWakeups = 0;
    double pausedPlayer = 0, pausedServer = 0;   // from 1 s to 11 s after the click
    std::string error;
};

void run(const Context& c, const Mode& mode, Run& r)
{
    PipeWireServer forPlayer(0, PipeWireServer::ChildrenOnly), forPwPlay(0, PipeWireServer::ChildrenOnly);
    forPlayer.require();
    forPwPlay.require();
    XServer x;
    std::vector<std::string> env = forPlayer.clientEnv();
    env.push_back("PLEJER_OUTPUT=pipewire");
    DrivenWindow w(c.plejer, x, nullptr, env);
    if (w.waitShown() < 0)
        throw std::runtime_error("plejer's window did not show");
    w.add(c.files->music60Mp3);
    w.add(c.files->music60Mp3);
    sleepFor(1.0);
    w.click(DrivenWindow::Play);
    if (!mode.active)
        w.leave();
    sleepFor(mode.active ? 1.0 : kLeftSeconds);

    Group player({w.pid()}), server(forPlayer.serverPids()), refServer(forPwPlay.serverPids());
    Group p0 = player, s0 = server, a0 = refServer;
    p0.take();
    s0.take();
    a0.take();
    const double t = now();
    testing_support::Launch l;
    l.argv = {"pw-play", c.files->music60Wav};
    if (*mode.pwPlayLatency)
        l.argv.insert(l.argv.begin() + 1, std::string("--latency=") + mode.pwPlayLatency);
    l.environment = forPwPlay.clientEnv();
    l.stdoutPath = l.stderrPath = forPwPlay.dir() / "pw-play.log";
    testing_support::Process play(l);
    if (!play.started())
        throw std::runtime_error("cannot start pw-play");
    Group ref({play.pid()}), r0 = ref;
    r0.take();
    Group refLast = ref;
    // pw-play's own switches are read just before it ends.
    while (play.running() && now() < t + kPlaySeconds + 20) {
        refLast.take();
        if (now() >= t + kPlaySeconds - 0.5)
            sleepFor(0.05);
        else
            sleepFor(0.5);
        if (now() >= t + kPlaySeconds)
            break;
    }
    sleepFor(t + kPlaySeconds - now());
    Group p1 = player, s1 = server;
    p1.take();
    s1.take();
    std::tie(r.player, r.playerWakeups) = between(p0, p1);
    std::tie(r.server, r.serverWakeups) = between(s0, s1);
    play.wait(30000);
    if (!play.succeeded())
        throw std::runtime_error("pw-play did not play to the end");
    Group a1 = refServer;
    a1.take();
    std::tie(r.pwPlayServer, r.pwPlayServerWakeups) = between(a0, a1);
    r.pwPlay = play.cpuSeconds();
    r.pwPlayWakeups = double(refLast.wakeups - r0.wakeups);

    sleepFor(t + kPlaySeconds + 1.5 - now());
    w.click(DrivenWindow::Pause);
    sleepFor(1.0);
    Group q0 = player, qs0 = server;
    q0.take();
    qs0.take();
    sleepFor(kIdleSeconds);
    Group q1 = player, qs1 = server;
    q1.take();
    qs1.take();
    r.pausedPlayer = between(q0, q1).first;
    r.pausedServer = between(qs0, qs1).first;
    w.click(DrivenWindow::Exit);
    w.waitEnd(3000);
}

} // namespace

void pipewireCostRows(const Context& c)
{
    for (const Mode& mode : kModes) {
        std::cout << mode.prefix << "playing cost: " << c.runs << " runs side by side, "
                  << kPlaySeconds + 15 + (mode.active ? 0 : kLeftSeconds) << " s ..." << std::endl;
        std::vector<Run> runs(size_t(c.runs));
        sideBySide(runs, [&c, &mode](Run& r) { run(c, mode, r); });

        std::vector<double> total, own, server, ref, refOwn, refServer, ratio, wake, refWake, paused;
        std::vector<double> ownWake, serverWake, pausedOwn, pausedServer;
        std::string errors;
        for (const Run& r : runs) {
            if (!r.error.empty()) {
                errors += " " + r.error + ";";
                continue;
            }
            total.push_back(r.player + r.server);
            own.push_back(r.player);
            server.push_back(r.server);
            ref.push_back(r.pwPlay + r.pwPlayServer);
            refOwn.push_back(r.pwPlay);
            refServer.push_back(r.pwPlayServer);
            ratio.push_back(total.back() / ref.back());
            ownWake.push_back(r.playerWakeups / kPlaySeconds);
            serverWake.push_back(r.serverWakeups / kPlaySeconds);
            wake.push_back((r.playerWakeups + r.serverWakeups) / kPlaySeconds);
            refWake.push_back((r.pwPlayWakeups + r.pwPlayServerWakeups) / kPlaySeconds);
            paused.push_back(100 * (r.pausedPlayer + r.pausedServer) / kIdleSeconds);
            pausedOwn.push_back(100 * r.pausedPlayer / kIdleSeconds);
            pausedServer.push_back(100 * r.pausedServer / kIdleSeconds);
        }
        const std::string prefix = mode.prefix;
        Report& rep = *c.report;
        if (total.empty()) {
            rep.add({prefix + "playing cost, 60 s MP3", "n/a", "", "", "≤ 1.00x",
                     Verdict::Fail, "every run failed:" + errors});
            continue;
        }
        const std::string err = errors.empty() ? "" : " Failed runs:" + errors;
        rep.add({prefix + "playing cost, 60 s VBR MP3 (player + server CPU)",
                 fixed(median(total), 3) + " s (" + fixed(median(own), 3) + " + " + fixed(median(server), 3) + ")",
                 std::string(mode.reference) + " " + fixed(median(ref), 3) + " s (" + fixed(median(refOwn), 3) + " + "
                     + fixed(median(refServer), 3) + ")",
                 fixed(median(ratio), 2) + "x", "≤ 1.00x",
                 median(ratio) <= 1.0 ? Verdict::Pass : Verdict::Fail,
                 "player + server CPU-s per run " + medianRange(total, 3) + "; pw-play + server " + medianRange(ref, 3)
                     + "; ratio per run " + medianRange(ratio, 2) + "; " + std::to_string(total.size())
                     + " runs played at the same time, each on its own servers (server: pipewire, wireplumber "
                       "and pipewire-pulse)." + err});
        rep.add({prefix + "wake-ups while playing (player + server, per second)",
                 fixed(median(wake), 0) + " (" + fixed(median(ownWake), 0) + " + " + fixed(median(serverWake), 0) + ")",
                 "pw-play " + fixed(median(refWake), 0), "—", "report", Verdict::Report,
                 "context switches of every thread per second, per run " + medianRange(wake, 0) + "; pw-play + server "
                     + medianRange(refWake, 0)});
        rep.add({prefix + "paused 10 s (player + server CPU)",
                 fixed(median(paused), 3) + " % (" + fixed(median(pausedOwn), 3) + " % + "
                     + fixed(median(pausedServer), 3) + " %)",
                 "—", "—", "report", Verdict::Report,
                 "% of a core per run " + medianRange(paused, 3) + ", from 1 s after a click on Pause (the window "
                 "active from then on); WirePlumber suspends a sink 5 s after its last stream left it, and until "
                 "then the sink runs on at the last block size"});
    }
    c.report->notes.push_back(
        "Playing cost on PipeWire: the player alone on a PipeWire of its own, side by side with pw-play on "
        "another, both graphs' block sizes left to their clients. Window not active: Play clicked, then the "
        "focus given to no window and the pointer moved to a corner of the screen, " + fixed(kLeftSeconds, 0)
        + " s before the 60 s measured (past the player's hold of its small block), against pw-play at its "
        "default (100 ms, which the graph clamps to 2048 frames). Window active: the pointer stays on Play, "
        "against pw-play --latency=512 (frames of the 44.1 kHz file, 557 at the graph's 48 kHz, which the "
        "graph rounds down to its 512-frame block). Server = pipewire + wireplumber + pipewire-pulse.");
}

}
