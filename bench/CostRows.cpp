// CPU of playing a 60 s MP3, and of 10 s paused and 10 s stopped.
//
// Each run has its own sound servers (one for plejer, one for mpg123, one
// for paplay) and its own Xvfb; the runs and the three players of a run play
// at the same time, so every figure is taken side by side with its
// references. CPU time is user + system from /proc (threads' schedstat where
// every thread lives through the window, else the process's clock ticks);
// mpg123's and paplay's come from wait4 when they exit.

#include "bench/DrivenWindow.h"
#include "bench/Measure.h"
#include "bench/Rows.h"
#include "bench/Servers.h"

#include <mpg123.h>

#include <iostream>
#include <stdexcept>
#include <thread>
#include <time.h>
#include <vector>

namespace bench {

namespace {

// The CPU seconds that one costRun collects. Each player has a server to itself, so player plus
// server is the full cost of its playback. A run with a non-empty error is left out of every
// median in costRows.
struct CostRun {
    double playerPlay = 0, serverPlay = 0;      // plejer, 60 s from the click on Play
    double mpg123Own = 0, mpg123Server = 0;
    double paplayOwn = 0, paplayServer = 0;
    double playerPaused = 0, serverPaused = 0;  // 10 s
    double playerStopped = 0, serverStopped = 0;
    double idleServer = 0;                      // 10 s, a server with no client
    std::string error;
};

// Equal to the length of music60Mp3, so the window spans one complete play.
constexpr double kPlaySeconds = 60.0;
// Both the length of the paused and stopped windows and the divisor that turns their CPU seconds
// into a share of a core.
constexpr double kIdleSeconds = 10.0;

// Counts the calling thread alone, so work elsewhere in the process stays out. Only the difference
// between two readings has a meaning.
double threadCpu()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// libmpg123 decoding the whole file to float, as the player's decoder asks,
// with no output: CPU seconds of this thread.
double decodeFloor(const std::string& path)
{
    mpg123_init();
    int error = 0;
    mpg123_handle* h = mpg123_new(nullptr, &error);
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
    // All output formats are cleared before the one wanted is allowed; otherwise libmpg123 could
    // choose another rate or encoding and the work measured would differ.
    mpg123_format_none(h);
    mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
    // Taken after the library set-up, so the result covers opening and decoding only.
    const double t0 = threadCpu();
    if (mpg123_open(h, path.c_str()) != MPG123_OK)
        throw std::runtime_error("libmpg123 cannot open " + path);
    std::vector<unsigned char> buffer(1 << 16);
    size_t done = 0, total = 0;
    int r;
    // MPG123_NEW_FORMAT announces the stream's format, normally on the first read, and must not
    // end the loop. Any other result than MPG123_OK does.
    while ((r = mpg123_read(h, buffer.data(), buffer.size(), &done)) == MPG123_OK || r == MPG123_NEW_FORMAT)
        total += done;
    // The read that ends the loop can still have delivered bytes.
    total += done;
    const double t1 = threadCpu();
    mpg123_close(h);
    mpg123_delete(h);
    // Two float channels make 8 bytes a frame, so 59 s are 20,815,200 bytes, while the full 60 s
    // give 21,168,000. The spare second allows for trimmed ends; a decode that broke off earlier
    // throws.
    if (total < 44100ull * 8 * 59)
        throw std::runtime_error("libmpg123 decoded too little of " + path);
    return t1 - t0;
}

// One run in three windows: playing, paused, stopped. Each figure is the difference of two CPU
// samples, so the order of samples and clicks defines what is counted. Throws when a program does
// not start, show or finish.
void costRun(const Context& c, CostRun& r)
{
    // Declared before the window, so the servers and the X server are destroyed after the program
    // that uses them. No client ever connects to idle.
    SoundServer forPlayer, forMpg123, forPaplay, idle;
    XServer x;
    DrivenWindow w(c.plejer, x, &forPlayer);
    // Must come before any click: waitShown stores the window's origin, from which click works out
    // its coordinates.
    if (w.waitShown() < 0)
        throw std::runtime_error("plejer's window did not show");
    w.add(c.files->music60Mp3);
    sleepFor(1.0);

    // The baselines are read before anything plays, so the cost of opening the streams counts for
    // the player and for all three servers.
    const CpuSample p0 = sampleCpu(w.pid()), s0 = sampleCpu(forPlayer.pid());
    const CpuSample m0 = sampleCpu(forMpg123.pid()), a0 = sampleCpu(forPaplay.pid());
    const double t = w.click(DrivenWindow::Play);
    auto launch = [](std::vector<std::string> argv, const SoundServer& server, const std::string& log) {
        testing_support::Launch l;
        l.argv = std::move(argv);
        l.environment = server.clientEnv();
        l.stdoutPath = l.stderrPath = server.dir() / log;
        return l;
    };
    testing_support::Process mpg(launch({"mpg123", "-q", "-o", "pulse", c.files->music60Mp3}, forMpg123, "mpg123.log"));
    testing_support::Process pap(launch({"paplay", c.files->music60Wav}, forPaplay, "paplay.log"));
    if (!mpg.started() || !pap.started())
        throw std::runtime_error("cannot start mpg123 or paplay");
    // The wait is reckoned from the click, not from here. If starting the two references took 0.2
    // s, it sleeps 59.8 s.
    sleepFor(t + kPlaySeconds - now());
    const CpuSample p1 = sampleCpu(w.pid()), s1 = sampleCpu(forPlayer.pid());
    r.playerPlay = cpuBetween(p0, p1);
    r.serverPlay = cpuBetween(s0, s1);

    // Each reference is awaited before its server is sampled, so the server's figure includes the
    // tail of the playback. The reference's own CPU time is read only after it has ended.
    mpg.wait(30000);
    r.mpg123Server = cpuBetween(m0, sampleCpu(forMpg123.pid()));
    pap.wait(30000);
    r.paplayServer = cpuBetween(a0, sampleCpu(forPaplay.pid()));
    if (!mpg.succeeded() || !pap.succeeded())
        throw std::runtime_error("mpg123 or paplay did not play to the end");
    r.mpg123Own = mpg.cpuSeconds();
    r.paplayOwn = pap.cpuSeconds();

    // The entry ended and the playlist started it again: pause that play.
    sleepFor(t + kPlaySeconds + 1.5 - now());
    // Pause also switches off the window's once-a-second poll, so that timer adds nothing to the
    // paused figure.
    w.click(DrivenWindow::Pause);
    sleepFor(1.0);
    // The idle server is sampled over the same ten seconds as the paused player, so both saw the
    // same load on the machine.
    CpuSample q0 = sampleCpu(w.pid()), qs0 = sampleCpu(forPlayer.pid()), i0 = sampleCpu(idle.pid());
    sleepFor(kIdleSeconds);
    CpuSample q1 = sampleCpu(w.pid()), qs1 = sampleCpu(forPlayer.pid()), i1 = sampleCpu(idle.pid());
    r.playerPaused = cpuBetween(q0, q1);
    r.serverPaused = cpuBetween(qs0, qs1);
    r.idleServer = cpuBetween(i0, i1);

    w.click(DrivenWindow::Stop);
    sleepFor(1.0);
    q0 = sampleCpu(w.pid()), qs0 = sampleCpu(forPlayer.pid());
    sleepFor(kIdleSeconds);
    q1 = sampleCpu(w.pid()), qs1 = sampleCpu(forPlayer.pid());
    r.playerStopped = cpuBetween(q0, q1);
    r.serverStopped = cpuBetween(qs0, qs1);
    w.click(DrivenWindow::Exit);
    // If the program has not ended by then, the destructor of DrivenWindow stops it.
    w.waitEnd(3000);
}

// For 0.005 CPU seconds in the 10 s window this gives 0.050 %.
std::string percentOfCore(double cpuSeconds) { return fixed(100 * cpuSeconds / kIdleSeconds, 3) + " %"; }

} // namespace

// Measures the decode floors, plays all runs, then reports medians over the runs that succeeded.
// The rows for playing against mpg123 and for the two idle states carry a verdict; the other two
// only inform.
void costRows(const Context& c)
{
    std::cout << "playing cost: " << c.runs << " runs side by side, " << kPlaySeconds + 25 << " s ..." << std::endl;
    // The floors are decoded one after another before the runs begin, so they do not compete with
    // the playing programs.
    std::vector<double> floors;
    for (int i = 0; i < c.runs; ++i)
        floors.push_back(decodeFloor(c.files->music60Mp3));

    std::vector<CostRun> runs(size_t(c.runs));
    sideBySide(runs, [&c](CostRun& r) { costRun(c, r); });

    std::vector<double> total, own, server, mTotal, mOwn, mServer, aTotal, ratio, ratioPaplay, ownToFloor;
    std::vector<double> paused, pausedOwn, pausedServer, stopped, stoppedOwn, stoppedServer, idle;
    std::string errors;
    for (const CostRun& r : runs) {
        if (!r.error.empty()) {
            errors += " " + r.error + ";";
            continue;
        }
        total.push_back(r.playerPlay + r.serverPlay);
        own.push_back(r.playerPlay);
        server.push_back(r.serverPlay);
        mTotal.push_back(r.mpg123Own + r.mpg123Server);
        mOwn.push_back(r.mpg123Own);
        mServer.push_back(r.mpg123Server);
        aTotal.push_back(r.paplayOwn + r.paplayServer);
        // The ratio is formed within a run, where both sides shared the same conditions. The
        // median of these ratios need not equal the ratio of the two medians printed beside it.
        ratio.push_back(total.back() / mTotal.back());
        ratioPaplay.push_back(total.back() / aTotal.back());
        // A floor does not belong to a particular run, so each run is divided by the median of
        // them all.
        ownToFloor.push_back(r.playerPlay / median(floors));
        paused.push_back(r.playerPaused + r.serverPaused);
        pausedOwn.push_back(r.playerPaused);
        pausedServer.push_back(r.serverPaused);
        stopped.push_back(r.playerStopped + r.serverStopped);
        stoppedOwn.push_back(r.playerStopped);
        stoppedServer.push_back(r.serverStopped);
        idle.push_back(r.idleServer);
    }
    Report& rep = *c.report;
    // Without a successful run there is nothing to take a median of, so one failing row stands for
    // all.
    if (total.empty()) {
        rep.add({"Playing cost, 60 s MP3", "n/a", "", "", "≤ 1.00x", Verdict::Fail, "every run failed:" + errors});
        return;
    }
    const std::string err = errors.empty() ? "" : " Failed runs:" + errors;
    rep.add({"Playing cost, 60 s VBR MP3 (player + server CPU)",
             fixed(median(total), 3) + " s (" + fixed(median(own), 3) + " + " + fixed(median(server), 3) + ")",
             "mpg123 -o pulse " + fixed(median(mTotal), 3) + " s (" + fixed(median(mOwn), 3) + " + "
                 + fixed(median(mServer), 3) + ")",
             fixed(median(ratio), 2) + "x", "≤ 1.00x", median(ratio) <= 1.0 ? Verdict::Pass : Verdict::Fail,
             "player + server CPU-s per run " + medianRange(total, 3) + "; mpg123 + server " + medianRange(mTotal, 3)
                 + "; ratio per run " + medianRange(ratio, 2) + "; " + std::to_string(total.size())
                 + " runs played at the same time, each on its own servers." + err});
    rep.add({"Playing cost: player's own share vs. the decode floor", fixed(median(own), 3) + " s",
             "libmpg123 decoding alone " + fixed(median(floors), 3) + " s", fixed(median(ownToFloor), 2) + "x",
             "report", Verdict::Report,
             "player's own CPU-s " + medianRange(own, 3) + "; the server's share " + medianRange(server, 3)
                 + "; decode floor (libmpg123 to float, no output, in-process) " + medianRange(floors, 3)});
    rep.add({"Playing cost vs. paplay (default buffering, same audio as WAV)", fixed(median(total), 3) + " s",
             "paplay " + fixed(median(aTotal), 3) + " s", fixed(median(ratioPaplay), 2) + "x", "report",
             Verdict::Report, "paplay + server CPU-s " + medianRange(aTotal, 3)});
    // The three medians are taken separately, so the two parts in brackets need not add up to the
    // sum before them. The limit of 0.1 % over 10 s equals 10 ms of CPU time.
    auto idleRow = [&](const std::string& what, const std::vector<double>& sum, const std::vector<double>& o,
                       const std::vector<double>& s) {
        const double m = median(sum);
        rep.add({what, percentOfCore(m) + " (" + percentOfCore(median(o)) + " + " + percentOfCore(median(s)) + ")",
                 "idle server alone " + percentOfCore(median(idle)), "—", "< 0.1 % of a core",
                 100 * m / kIdleSeconds < 0.1 ? Verdict::Pass : Verdict::Fail,
                 "player + server CPU over 10 s, in ms per run: " + medianRange([&] {
                     std::vector<double> ms;
                     for (double v : sum)
                         ms.push_back(1000 * v);
                     return ms;
                 }(), 2) + "; the player's own share " + medianRange(o, 4) + " s, the server's " + medianRange(s, 4) + " s"});
    };
    idleRow("Paused 10 s (player + server CPU)", paused, pausedOwn, pausedServer);
    idleRow("Stopped 10 s (player + server CPU)", stopped, stoppedOwn, stoppedServer);
}

}
