// Memory and start-up of the real program against the reference program
// (bench/ReferenceWindow.cpp), both under the benchmark's Xvfb.

#include "bench/DrivenWindow.h"
#include "bench/Rows.h"
#include "bench/Servers.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

constexpr int kEntries = 100;

struct MemoryRun {
    double shownMiB = 0;   // VmHWM once the window shows
    double peakMiB = 0;    // VmHWM with the entries added and one playing
    std::string error;
};

// Adds kEntries files through the dialog, clicks Play, lets it play 3 s.
void memoryRun(const std::string& exe, const std::string& folder, MemoryRun& r)
{
    XServer x;
    SoundServer sound;
    DrivenWindow w(exe, x, &sound);
    if (w.waitShown() < 0)
        throw std::runtime_error("the window of " + exe + " did not show");
    sleepFor(0.3);
    r.shownMiB = double(peakRssKiB(w.pid())) / 1024;
    for (int i = 0; i < kEntries; ++i)
        w.add(folder + "/e" + std::to_string(i) + ".mp3");
    w.click(DrivenWindow::Play);
    sleepFor(3.0);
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
            threads.emplace_back([exe = run.first, r = run.second, &folder] {
                try {
                    memoryRun(exe, folder.dir(), *r);
                } catch (const std::exception& e) {
                    r->error = e.what();
                }
            });
    }
    for (auto& t : threads)
        t.join();
    std::vector<double> peak, refPeak, shown, refShown, diff;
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
    }
    const double d = median(diff);
    c.report->add({"Memory: peak RSS, 100 entries, one playing", fixed(median(peak), 1) + " MiB",
                   "reference program " + fixed(median(refPeak), 1) + " MiB",
                   (d >= 0 ? "+" : "") + fixed(d, 1) + " MiB", "≤ +6 MiB",
                   !diff.empty() && d <= 6 ? Verdict::Pass : Verdict::Fail,
                   "peak RSS (VmHWM) per run " + medianRange(peak, 1) + " MiB against " + medianRange(refPeak, 1)
                       + " MiB; at the window's first showing " + medianRange(shown, 1) + " against "
                       + medianRange(refShown, 1) + " MiB. Both add the 100 entries through the same Qt file "
                       "dialog, then Play is clicked (the reference's does nothing)."
                       + (errors.empty() ? "" : " Failed runs:" + errors)});
}

void startupRows(const Context& c)
{
    const int pairs = std::max(c.runs, 7);
    std::cout << "start-up: " << pairs << " alternating pairs ..." << std::endl;
    XServer x;
    SoundServer sound;
    auto once = [&](const std::string& exe) {
        DrivenWindow w(exe, x, &sound);
        const double shown = w.waitShown();
        const double t = shown < 0 ? -1 : shown - w.started();
        w.end();
        sleepFor(0.2);
        if (t < 0)
            throw std::runtime_error("the window of " + exe + " did not show");
        return 1000 * t;
    };
    once(c.plejer);   // warm the page cache
    once(c.reference);
    std::vector<double> player, reference, ratio;
    for (int i = 0; i < pairs; ++i) {
        // Alternate which goes first within the pair too.
        const bool playerFirst = i % 2 == 0;
        const double a = once(playerFirst ? c.plejer : c.reference);
        const double b = once(playerFirst ? c.reference : c.plejer);
        player.push_back(playerFirst ? a : b);
        reference.push_back(playerFirst ? b : a);
        ratio.push_back(player.back() / reference.back());
    }
    const double r = median(ratio);
    c.report->add({"Start-up: exec → window shown and activated", fixed(median(player), 1) + " ms",
                   "reference program " + fixed(median(reference), 1) + " ms", fixed(r, 2) + "x", "≤ 1.10x",
                   r <= 1.10 ? Verdict::Pass : Verdict::Fail,
                   "ms per run " + medianRange(player, 1) + " against " + medianRange(reference, 1) + "; ratio per pair "
                       + medianRange(ratio, 2) + ". Shown and activated: the window has the X input focus and its "
                       "list box is drawn (polled every 0.2 ms)."});
}

}
