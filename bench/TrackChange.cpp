// The silence at the sink between two entries when the first ends by itself.
//
// The window (TForm1, from its stored layout) runs in the benchmark's process
// on Qt's offscreen platform with the real PulseAudio output, so that an
// entry can be started a moment before its end: Stop, a seek to 1.5 s before
// the end, Play — the window's own path from there on (the end's
// notification, Next, Open, Play). Two 5-minute files of the same format and
// different pitch; the gap is read off the recording of the null sink's
// monitor, from the last frame of the first tone to the first of the next.

#include "bench/Process.h"
#include "bench/Rows.h"
#include "bench/Servers.h"
#include "bench/SinkRecorder.h"

#include "app/Unit1.h"
#include "platform/widgets/Events.h"
#include "playlist/PlayerState.h"

#include <QApplication>
#include <QCoreApplication>

#include <cmath>
#include <cstdlib>
#include <iostream>

namespace bench {

namespace {

constexpr int kRate = SinkRecorder::kRate;

void pumpFor(double seconds)
{
    const double end = now() + seconds;
    while (now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        sleepFor(0.0005);
    }
}

QApplication& application()
{
    static int argc = 1;
    static char name[] = "plejer_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct Gap {
    double ms = NAN;
    double riseMs = NAN;   // the next entry's onset: first sound to 90 % of its level
};

// Finds the change from one tone to the next after frame `from`.
Gap findGap(const std::vector<float>& s, int64_t from)
{
    Gap g;
    const int64_t quiet = SinkRecorder::firstSilence(s, from, 3);
    if (quiet < 0)
        return g;
    const int64_t sound = SinkRecorder::firstSound(s, quiet);
    if (sound < 0)
        return g;
    g.ms = 1000.0 * double(sound - quiet) / kRate;
    // The level the tone settles at: the peak over 20 ms, 50 ms in.
    float level = 0;
    for (int64_t f = sound + kRate / 20; f < sound + kRate / 20 + kRate / 50 && 2 * f < int64_t(s.size()); ++f)
        level = std::max(level, std::fabs(s[size_t(2 * f)]));
    for (int64_t f = sound; 2 * f < int64_t(s.size()) && f < sound + kRate / 10; ++f)
        if (std::fabs(s[size_t(2 * f)]) >= 0.9f * level) {
            g.riseMs = 1000.0 * double(f - sound) / kRate;
            break;
        }
    return g;
}

struct Result {
    std::vector<double> gaps, rises;
    int missed = 0;
    std::vector<std::string> errors;
};

Result measurePair(const std::string& a, const std::string& b, int runs)
{
    SoundServer sound;
    setenv("PULSE_SERVER", sound.serverString().c_str(), 1);
    SinkRecorder rec(sound.serverString());
    application();
    Result result;
    PlayerState = TPlayerState {};
    setExceptionDisplay([&](const std::exception& e) { result.errors.emplace_back(e.what()); });
    {
        TForm1 form;
        form.show();
        form.FormActivate(&form);
        for (const std::string& path : {a, b}) {
            const QString q = QString::fromStdString(path);
            PlayerState.TrackPaths[PlayerState.TrackCount++] = q;
            form.ListBox1->addItem(fileNamePart(q));
        }
        for (TButton* button : {form.Button3, form.Button4, form.Button5, form.Button6})
            button->setEnabled(true);
        form.Button3->Click();   // opens the first entry and plays it
        pumpFor(0.5);
        for (int i = 0; i < runs; ++i) {
            form.Button5->Click();
            pumpFor(0.2);
            form.MediaPlayer1->setPosition(form.MediaPlayer1->Length() - 1500);
            pumpFor(0.2);
            const int64_t from = rec.frames();
            form.Button3->Click();
            pumpFor(3.0);
            // The first tone ends about 1.5 s after the click: look from 1 s on.
            const Gap g = findGap(rec.samples(), from + kRate);
            if (std::isnan(g.ms)) {
                ++result.missed;
            } else {
                result.gaps.push_back(g.ms);
                if (!std::isnan(g.riseMs))
                    result.rises.push_back(g.riseMs);
            }
        }
        form.Button5->Click();
        pumpFor(0.2);
    }
    setExceptionDisplay(nullptr);
    PlayerState = TPlayerState {};
    unsetenv("PULSE_SERVER");
    return result;
}

} // namespace

void trackChangeRows(const Context& c)
{
    std::cout << "track change: " << c.runs << " ends per format ..." << std::endl;
    struct Pair {
        std::string what, a, b;
    };
    std::vector<double> rises;
    for (const Pair& p : {Pair{"WAV → WAV", c.files->toneWavA, c.files->toneWavB},
                          Pair{"MP3 → MP3", c.files->toneMp3A, c.files->toneMp3B}}) {
        const Result r = measurePair(p.a, p.b, c.runs);
        const double m = median(r.gaps);
        std::string detail = "ms per end " + medianRange(r.gaps, 2);
        if (r.missed)
            detail += "; " + std::to_string(r.missed) + " ends without a change found";
        for (const std::string& e : r.errors)
            detail += "; error: " + e;
        rises.insert(rises.end(), r.rises.begin(), r.rises.end());
        c.report->add({"Track change at the end, " + p.what + " (5-min files): silence at the sink",
                       r.gaps.empty() ? "n/a" : fixed(m, 2) + " ms", "—", "—", "≤ 5 ms",
                       !r.gaps.empty() && m <= 5 && !r.missed ? Verdict::Pass : Verdict::Fail, detail});
    }
    c.report->notes.push_back(
        "Track change: the next entry starts with the player's 5 ms fade-in; in the monitor's recording its "
        "first sound rises to 90 % of its level in " + medianRange(rises, 2)
        + " ms (a value near 4.5 ms means the monitor kept the whole fade-in).");
}

}
