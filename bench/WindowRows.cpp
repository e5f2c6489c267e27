// Memory and start-up of the real program against the reference program
// (bench/ReferenceWindow.cpp), both under the benchmark's Xvfb.

#include "bench/DrivenWindow.h"
#include "bench/Rows.h"
#include "bench/Servers.h"
#include "bench/SinkRecorder.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// The row titles in memoryRows spell out "100", so they have to change together with this number.
constexpr int kEntries = 100;

// One program's figures for one run, written by one thread and read after the join. When error is
// set, the figures may be partly filled and memoryRows drops the whole pair.
struct MemoryRun {
    double shownMiB = 0;    // VmHWM once the window shows
    double restMiB = 0;     // VmRSS at rest, before the dialog was ever used
    double peakMiB = 0;     // VmHWM with the entries added and one playing
    double steadyMiB = 0;   // VmRSS while playing, the dialog closed
    std::string error;
};

// The median of a few VmRSS readings over `seconds`.
double residentMiB(pid_t pid, double seconds)
{
    // Sleeps before each reading, so 2 s gives five readings 0.4 s apart; the median keeps a
    // single odd reading out of the result.
    std::vector<double> samples;
    for (int i = 0; i < 5; ++i) {
        sleepFor(seconds / 5);
        samples.push_back(double(rssKiB(pid)) / 1024);
    }
    return median(samples);
}

// Clicks Play until the player is heard (a click that comes while the last
// dialog is still closing is swallowed by its modality); throws when it is not.
void playUntilHeard(DrivenWindow& w, const SinkRecorder& rec)
{
    // Each click gets one second to become audible, so the failure comes after about five seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The position is taken before the click, so a sound that starts at once still falls
        // inside the searched samples.
        const int64_t from = rec.frames();
        w.click(DrivenWindow::Play);
        const double deadline = now() + 1.0;
        while (now() < deadline) {
            if (SinkRecorder::firstSound(rec.samples(from), 0) >= 0)
                return;
            sleepFor(0.02);
        }
    }
    throw std::runtime_error("the player was not heard after five clicks on Play");
}

// Adds kEntries files through the dialog, clicks Play (for the player: until
// it is heard), lets it play 4 s.
void memoryRun(const std::string& exe, bool player, const std::string& folder, MemoryRun& r)
{
    // Each run has its own display and sound server, so runs in parallel cannot take each other's
    // focus or be heard in each other's recording. The window is declared last and so destroyed
    // first, while the servers it uses still exist.
    XServer x;
    SoundServer sound;
    std::optional<SinkRecorder> rec;
    if (player)
        rec.emplace(sound.serverString());
    DrivenWindow w(exe, x, &sound);
    if (w.waitShown() < 0)
        throw std::runtime_error("the window of " + exe + " did not show");
    sleepFor(0.3);
    // VmHWM never falls by itself, so the first-showing figure has to be read before the dialog
    // raises it.
    r.shownMiB = double(peakRssKiB(w.pid())) / 1024;
    // Also before the first add: the memory the dialog leaves behind would otherwise count as
    // rest.
    r.restMiB = residentMiB(w.pid(), 1.0);
    // The names e0.mp3 to e99.mp3 must match the links memoryRows creates.
    for (int i = 0; i < kEntries; ++i)
        w.add(folder + "/e" + std::to_string(i) + ".mp3");
    if (rec)
        playUntilHeard(w, *rec);
    else
        w.click(DrivenWindow::Play);
    sleepFor(2.0);
    r.steadyMiB = residentMiB(w.pid(), 2.0);
    // Read last but before Exit: the high-water mark then covers the adds and the playing, and the
    // process still exists to be asked.
    r.peakMiB = double(peakRssKiB(w.pid())) / 1024;
    w.click(DrivenWindow::Exit);
    w.waitEnd(3000);
}

} // namespace

void memoryRows(const Context& c)
{
    std::cout << "memory: " << c.runs << " pairs side by side ..." << std::endl;
    ScratchDir folder("pjb");
    for (int i = 0; i < kEntries; ++i)
        std::filesystem::create_symlink(c.files->music60Mp3, folder / ("e" + std::to_string(i) + ".mp3"));
    std::vector<MemoryRun> player(size_t(c.runs)), reference(size_t(c.runs));
    std::vector<std::thread> threads;
    for (int i = 0; i < c.runs; ++i) {
        for (const auto& run : {std::pair{c.plejer, &player[size_t(i)]}, std::pair{c.reference, &reference[size_t(i)]}})
            threads.emplace_back([exe = run.first, r = run.second, isPlayer = run.second == &player[size_t(i)], &folder] {
                try {
                    memoryRun(exe, isPlayer, folder.dir(), *r);
                } catch (const std::exception& e) {
                    r->error = e.what();
                }
            });
    }
    for (auto& t : threads)
        t.join();
    std::vector<double> peak, refPeak, shown, refShown, diff, steady, refSteady, refRest, rest, steadyDiff;
    std::string errors;
    for (int i = 0; i < c.runs; ++i) {
        const MemoryRun& p = player[size_t(i)];
        const MemoryRun& q = reference[size_t(i)];
        if (!p.error.empty() || !q.error.empty()) {
            errors += " " + p.error + " " + q.error + ";";
            continue;
        }
        peak.push_back(p.peakMiB);
        refPeak.push_back(q.peakMiB);
        shown.push_back(p.shownMiB);
        refShown.push_back(q.shownMiB);
        diff.push_back(p.peakMiB - q.peakMiB);
        steady.push_back(p.steadyMiB);
        rest.push_back(p.restMiB);
        refSteady.push_back(q.steadyMiB);
        refRest.push_back(q.restMiB);
        steadyDiff.push_back(p.steadyMiB - q.steadyMiB);
    }
    const double d = median(diff);
    c.report->add({"Memory: peak RSS, 100 entries, one playing", fixed(median(peak), 1) + " MiB",
                   "reference program " + fixed(median(refPeak), 1) + " MiB",
                   (d >= 0 ? "+" : "") + fixed(d, 1) + " MiB", "≤ +6 MiB",
                   !diff.empty() && d <= 6 ? Verdict::Pass : Verdict::Fail,
                   "peak RSS (VmHWM) per run " + medianRange(peak, 1) + " MiB against " + medianRange(refPeak, 1)
                       + " MiB; at the window's first showing " + medianRange(shown, 1) + " against "
                       + medianRange(refShown, 1) + " MiB. Both add the 100 entries through the same Qt file "
                       "dialog, then Play is clicked (the player's until it is heard; the reference's does nothing)."
                       + (errors.empty() ? "" : " Failed runs:" + errors)});
    const double s = median(steadyDiff);
    c.report->add({"Memory: steady RSS playing after 100 adds through the dialog, dialog closed",
                   fixed(median(steady), 1) + " MiB",
                   "reference program after the same 100 adds " + fixed(median(refSteady), 1) + " MiB",
                   (s >= 0 ? "+" : "") + fixed(s, 1) + " MiB", "≤ +3 MiB",
                   !steadyDiff.empty() && s <= 3 ? Verdict::Pass : Verdict::Fail,
                   "VmRSS (median of 5 readings over 2 s, after 2 s of playing, the sound heard at the sink) per run "
                       + medianRange(steady, 1) + " MiB against the reference's after the same 100 adds through the "
                       "same dialog, which keeps what Qt's dialog leaves, " + medianRange(refSteady, 1)
                       + " MiB; difference per pair " + medianRange(steadyDiff, 1) + " MiB. At rest before the "
                       "first add: the player " + medianRange(rest, 1) + " MiB, the reference "
                       + medianRange(refRest, 1) + " MiB."});
}

// Launches one program at a time, so a single display and sound server serve them all. A window
// that does not show ends the measurement with an exception instead of being noted in the row.
void startupRows(const Context& c)
{
    // Both values are multiples of three (3 runs give 15 rounds, 6 give 18), so each program gets
    // each place in the order equally often.
    const int rounds = std::max(3 * c.runs, 15);
    std::cout << "start-up: " << rounds << " rounds of three ..." << std::endl;
    XServer x;
    SoundServer sound;
    auto once = [&](const std::string& exe) {
        DrivenWindow w(exe, x, &sound);
        const double shown = w.waitShown();
        // The negative value carries the failure past the clean-up below, so the program is ended
        // before the exception is thrown.
        const double t = shown < 0 ? -1 : shown - w.started();
        w.end();
        sleepFor(0.2);
        if (t < 0)
            throw std::runtime_error("the window of " + exe + " did not show");
        return 1000 * t;
    };
    const std::string programs[3] = {c.plejer, c.reference, c.plain};
    for (const std::string& exe : programs)
        once(exe);   // warm the page cache
    std::vector<double> times[3], ratio, plainRatio;
    for (int i = 0; i < rounds; ++i) {
        // Each program goes first, second and third in turn.
        double t[3];
        for (int k = 0; k < 3; ++k) {
            // Round 1 runs programs 1, 2, 0; the time is stored under the program's index, not its
            // place in the round.
            const int which = (i + k) % 3;
            t[which] = once(programs[which]);
        }
        for (int k = 0; k < 3; ++k)
            times[k].push_back(t[k]);
        // Ratios are formed within a round, so a slow spell of the machine weighs on both sides.
        // Their median need not equal the quotient of the two medians shown in the row.
        ratio.push_back(t[0] / t[1]);
        plainRatio.push_back(t[0] / t[2]);
    }
    const std::string how = ". Shown and activated: the window has the X input focus and its list box is drawn "
                            "(polled every 0.2 ms); the three programs take turns, each first in a third of the rounds.";
    const double r = median(ratio);
    c.report->add({"Start-up: exec → window shown and activated", fixed(median(times[0]), 1) + " ms",
                   "reference program " + fixed(median(times[1]), 1) + " ms", fixed(r, 2) + "x", "≤ 1.10x",
                   r <= 1.10 ? Verdict::Pass : Verdict::Fail,
                   "ms per run " + medianRange(times[0], 1) + " against " + medianRange(times[1], 1) + "; ratio per round "
                       + medianRange(ratio, 3) + how});
    // Same ratio, tighter limit: 1.05 passes the row above and fails this one.
    c.report->add({"Start-up against the same-look reference", fixed(median(times[0]), 1) + " ms",
                   "reference program " + fixed(median(times[1]), 1) + " ms", fixed(r, 3) + "x", "≤ 1.02x",
                   r <= 1.02 ? Verdict::Pass : Verdict::Fail,
                   "the rounds of the row above; ratio per round " + medianRange(ratio, 3)});
    const double p = median(plainRatio);
    c.report->add({"Start-up against a plain Qt window (same controls, no style or font)",
                   fixed(median(times[0]), 1) + " ms", "plain window " + fixed(median(times[2]), 1) + " ms",
                   fixed(p, 3) + "x", "≤ 1.10x", p <= 1.10 ? Verdict::Pass : Verdict::Fail,
                   "ms per run " + medianRange(times[0], 1) + " against " + medianRange(times[2], 1)
                       + "; ratio per round " + medianRange(plainRatio, 3) + how});
}

}
