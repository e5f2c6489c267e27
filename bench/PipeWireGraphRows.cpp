// Two rows read off the PipeWire graph itself, the player's block size left
// to the clients: frames lost or played twice while another client switches
// the graph's block size under a playing stream, and the longest the
// player's real-time callback ran while every entry changes the format.

#include "bench/DrivenWindow.h"
#include "bench/Rows.h"
#include "bench/Servers.h"

#include "platform/media/output/OutputRules.h"
#include "tests/support/HeardTones.h"
#include "tests/support/MissedBlocks.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace bench {

namespace {

// Sets the graph's forced block size (0: back to the clients') as another
// client would, through the "settings" metadata.
void forceQuantum(const PipeWireServer& pw, int frames)
{
    testing_support::Launch l;
    l.argv = {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)};
    l.environment = pw.clientEnv();
    testing_support::Process p(l);
    if (!p.wait(5000) || !p.succeeded())
        throw std::runtime_error("pw-metadata did not set clock.force-quantum");
}

struct Counted {
    int64_t frames = 0;     // counting frames looked at
    int64_t lost = 0, repeated = 0, holes = 0, garbled = 0;
};

// Follows Fixtures::countingWav's count through a recording (left channel),
// from a second after its first counting frame to a second before its last
// (the fade of Play and Stop stay out). A silent frame in between is a hole
// (a block played late) and does not break the count.
Counted followCount(const std::vector<float>& s)
{
    Counted c;
    const int64_t n = int64_t(s.size() / 2);
    int64_t first = 0, last = n - 1;
    while (first < n && s[size_t(2 * first)] == 0)
        ++first;
    while (last > first && s[size_t(2 * last)] == 0)
        --last;
    int previous = -1;
    for (int64_t i = first + testing_support::kRecordingRate; i < last - testing_support::kRecordingRate; ++i) {
        const double v = double(s[size_t(2 * i)]) * 32768.0;
        const int count = int(std::lround(v));
        if (count == 0) {
            ++c.holes;
            continue;
        }
        ++c.frames;
        if (std::abs(v - count) > 0.01 || count > Fixtures::kCountPeriod) {
            ++c.garbled;
            continue;
        }
        if (previous > 0) {
            const int step = (count - previous + Fixtures::kCountPeriod) % Fixtures::kCountPeriod;
            if (step == 0 || step > Fixtures::kCountPeriod / 2)
                c.repeated += step == 0 ? 1 : Fixtures::kCountPeriod - step + 1;
            else
                c.lost += step - 1;
        }
        previous = count;
    }
    return c;
}

} // namespace

void pipewireSwitchRows(const Context& c)
{
    constexpr int kSwitches = 6;
    std::cout << "block-size switches on PipeWire: " << c.runs << " runs of " << kSwitches
              << " switches, for the player and for pw-play ..." << std::endl;
    XServer x;
    // One run: the file played by the player (its window clicked) or by
    // pw-play, across the switches, the sink recorded natively.
    auto once = [&](bool player, Counted& total) {
        PipeWireServer pw(0, PipeWireServer::ChildrenOnly);
        pw.require();
        PipeWireServer::Recorder rec(pw);
        if (!rec.running())
            throw std::runtime_error("pw-record does not record");
        std::vector<std::string> env = pw.clientEnv();
        env.push_back("PLEJER_OUTPUT=pipewire");
        std::unique_ptr<DrivenWindow> w;
        std::unique_ptr<testing_support::Process> pwPlay;
        if (player) {
            w = std::make_unique<DrivenWindow>(c.plejer, x, nullptr, env);
            if (w->waitShown() < 0)
                throw std::runtime_error("plejer's window did not show");
            w->add(c.files->countingWav);
            sleepFor(0.5);
            w->click(DrivenWindow::Play);
        } else {
            testing_support::Launch l;
            l.argv = {"pw-play", c.files->countingWav};
            l.environment = pw.clientEnv();
            pwPlay = std::make_unique<testing_support::Process>(l);
        }
        sleepFor(2.0);
        for (int k = 0; k < kSwitches; ++k) {
            forceQuantum(pw, k % 2 ? 512 : 2048);
            sleepFor(1.5);
        }
        forceQuantum(pw, 0);
        sleepFor(2.0);
        if (w)
            w->click(DrivenWindow::Stop);
        else
            pwPlay->stop(SIGTERM, 3000);
        sleepFor(0.5);
        const Counted r = followCount(rec.stop());
        if (w) {
            w->click(DrivenWindow::Exit);
            w->waitEnd(3000);
        }
        total.frames += r.frames;
        total.lost += r.lost;
        total.repeated += r.repeated;
        total.holes += r.holes;
        total.garbled += r.garbled;
    };
    Counted player, reference;
    for (int i = 0; i < c.runs; ++i) {
        once(true, player);
        once(false, reference);
    }
    auto text = [](const Counted& k) {
        return k.frames > 0 && k.garbled == 0
            ? std::to_string(k.lost) + " lost, " + std::to_string(k.repeated) + " repeated" : std::string("n/a");
    };
    auto counts = [](const Counted& k) {
        return std::to_string(k.frames) + " counting frames followed, " + std::to_string(k.holes)
            + " silent frames between them, " + std::to_string(k.garbled) + " frames that did not read as a count";
    };
    // pw-play across the same switches shows what the graph and the
    // recorder lose by themselves.
    const bool valid = player.frames > 0 && player.garbled == 0;
    c.report->add({"PipeWire: block-size switches 512 ↔ 2048 while playing: frames lost or repeated", text(player),
                   "pw-play across the same switches: " + text(reference), "—", "0",
                   valid && player.lost == 0 && player.repeated == 0 ? Verdict::Pass : Verdict::Fail,
                   std::to_string(c.runs) + " runs each, " + std::to_string(kSwitches) + " switches 1.5 s apart of "
                       "clock.force-quantum (pw-metadata, another client) under a playing 48 kHz stereo file whose "
                       "frames count themselves, recorded natively (pw-record) at the null sink; the player: "
                       + counts(player) + "; pw-play: " + counts(reference)});
}

void pipewireCallbackRows(const Context& c)
{
    std::cout << "real-time callback on PipeWire: " << c.files->mixedFormats.size() << " entries of 2 s ..."
              << std::endl;
    XServer x;
    PipeWireServer pw(0, PipeWireServer::ChildrenOnly);
    pw.require();
    std::vector<std::string> env = pw.clientEnv();
    env.push_back("PLEJER_OUTPUT=pipewire");
    DrivenWindow w(c.plejer, x, nullptr, env);
    if (w.waitShown() < 0)
        throw std::runtime_error("plejer's window did not show");
    for (const std::string& f : c.files->mixedFormats)
        w.add(f);
    sleepFor(0.5);
    // The profiler's client reaches the server through this process's environment.
    setenv("PIPEWIRE_RUNTIME_DIR", runtimeDirOf(pw).c_str(), 1);
    testing_support::MissedBlocks graph;
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    if (!graph.watchingGraph())
        throw std::runtime_error("the daemon's profiler does not answer");
    w.click(DrivenWindow::Play);
    sleepFor(2.0 * double(c.files->mixedFormats.size()) + 1.0);
    graph.catchUp();
    const auto longest = graph.longestProcess();
    const auto late = graph.lateCycles();
    w.click(DrivenWindow::Exit);
    w.waitEnd(3000);
    const auto it = longest.find(kAppName);
    if (it == longest.end() || it->second.rate <= 0) {
        std::string names;
        for (const auto& [name, l] : longest)
            names += " " + name;
        throw std::runtime_error(std::string("the profiler reported no cycle of the node ") + kAppName + " (nodes:"
                                 + names + ")");
    }
    const double ms = double(it->second.ns) / 1e6;
    const double period = 1000.0 * it->second.quantum / it->second.rate;
    const auto lateOfPlayer = late.find(kAppName);
    c.report->add({"PipeWire: longest real-time callback while playing, rate and channels changing at every entry",
                   fixed(ms, 3) + " ms", "block period " + fixed(period, 2) + " ms (" + std::to_string(it->second.quantum)
                       + " frames)", fixed(100 * ms / period, 1) + " % of the block", "report; well under one block",
                   Verdict::Report,
                   "the player's node, from awake to finished in the daemon's profiler, the longest cycle over "
                   + std::to_string(c.files->mixedFormats.size()) + " entries of 2 s played through (44.1, 48, 96, "
                   "22.05, 32 and 88.2 kHz, stereo and mono in turn), the window active; the block period of "
                   "that cycle as the profiler tells it (this daemon's driver block parses without one, so it is "
                   "the block the player's node asks for); late cycles of the player's node "
                   + std::to_string(lateOfPlayer == late.end() ? 0 : lateOfPlayer->second)});
}

}
