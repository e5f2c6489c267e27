// The silence at the sink between two entries when the first ends by itself.
//
// The window (TForm1, from its stored layout) runs in the benchmark's process
// on Qt's offscreen platform with the real PulseAudio output, so that an
// entry can be started a moment before its end: Stop, a seek to 1.5 s before
// the end, Play — the window's own path from there on (the end's
// notification, Next, Open, Play). Two 5-minute files of the same format and
// different pitch; the gap is read off the recording of the null sink's
// monitor, from the last frame of the first tone to the first of the next.

#include "bench/Measure.h"
#include "bench/Rows.h"
#include "bench/Servers.h"
#include "bench/SinkRecorder.h"

#include "app/Unit1.h"
#include "tests/support/AnsweringDialog.h"
#include "platform/widgets/Events.h"
#include "playlist/PlayerState.h"

#include <QApplication>
#include <QCoreApplication>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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
    static testing_support::ScratchDir runtime("pjb-runtime");
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("XDG_RUNTIME_DIR", runtime.dir().c_str());
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct Gap {
    double ms = NAN;
    double missingMs = NAN;   // of the next entry's onset ramp, missing in the recording
};

// Finds the change from one tone to the next after frame `from`.
Gap findGap(const std::vector<float>& s, int64_t from)
{
    Gap g;
    const int64_t quiet = SinkRecorder::firstSilence(s, from, 3);
    if (quiet < 0) {
        // Not even three quiet frames in a row, yet the first tone ended
        // half a second ago: the next entry took over without any gap.
        if (SinkRecorder::firstSound(s, from + kRate) >= 0)
            g.ms = 0;
        return g;
    }
    const int64_t sound = SinkRecorder::firstSound(s, quiet);
    if (sound < 0)
        return g;
    g.ms = 1000.0 * double(sound - quiet) / kRate;
    g.missingMs = SinkRecorder::missingOnsetMs(s, sound, Fixtures::kOnsetRampMs);
    return g;
}

// What a pipe sink writes to its FIFO: the sink's own output, with no
// monitor in between (the cross-check of the monitor's recording).
class PipeReader {
public:
    explicit PipeReader(const std::string& fifo) : m_fd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK))
    {
        m_thread = std::thread([this] {
            std::vector<float> buffer(4096);
            while (!m_stop) {
                const ssize_t n = m_fd < 0 ? -1 : read(m_fd, buffer.data(), buffer.size() * sizeof(float));
                if (n > 0) {
                    std::lock_guard lock(m_mutex);
                    m_samples.insert(m_samples.end(), buffer.begin(), buffer.begin() + n / ssize_t(sizeof(float)));
                } else {
                    sleepFor(0.001);
                }
            }
        });
    }
    ~PipeReader()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    int64_t frames()
    {
        std::lock_guard lock(m_mutex);
        return int64_t(m_samples.size() / 2);
    }
    std::vector<float> samples()
    {
        std::lock_guard lock(m_mutex);
        return {m_samples.begin(), m_samples.begin() + long(m_samples.size() / 2 * 2)};
    }

private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<float> m_samples;
    std::thread m_thread;
};

struct Result {
    std::vector<double> gaps, missing;
    int missed = 0;
    std::vector<std::string> errors;
};

// Through the null sink's monitor, or (pipe) through a pipe sink made the
// default sink; or, with `pipewire`, on a PipeWire with the native output
// (the graph's block size left to the clients), recorded natively.
Result measurePair(const std::string& a, const std::string& b, int runs, bool pipe, bool pipewire = false)
{
    std::unique_ptr<SoundServer> pulse;
    std::unique_ptr<PipeWireServer> pw;
    std::string server;
    if (pipewire) {
        pw = std::make_unique<PipeWireServer>(0, PipeWireServer::ChildrenOnly);
        pw->require();
        server = pw->serverString();
        setenv("PIPEWIRE_RUNTIME_DIR", runtimeDirOf(*pw).c_str(), 1);
        setenv("PLEJER_OUTPUT", "pipewire", 1);
    } else {
        pulse = std::make_unique<SoundServer>();
        server = pulse->serverString();
    }
    setenv("PULSE_SERVER", server.c_str(), 1);
    std::unique_ptr<SinkRecorder> monitor;
    std::unique_ptr<PipeReader> pipeReader;
    if (pipe) {
        SoundServer& sound = *pulse;
        const std::string fifo = sound.dir() / "sink.fifo";
        if (!sound.pactl({"load-module", "module-pipe-sink", "sink_name=pipe", "file=" + fifo, "format=float32le",
                          "rate=48000", "channels=2", "use_system_clock_for_timing=yes"})
            || !sound.pactl({"set-default-sink", "pipe"}))
            throw std::runtime_error("cannot load module-pipe-sink");
        pipeReader = std::make_unique<PipeReader>(fifo);
    } else {
        monitor = pipewire ? std::make_unique<SinkRecorder>(runtimeDirOf(*pw).c_str())
                           : std::make_unique<SinkRecorder>(server);
    }
    auto frames = [&] { return pipe ? pipeReader->frames() : monitor->frames(); };
    auto samples = [&] { return pipe ? pipeReader->samples() : monitor->samples(); };
    application();
    Result result;
    PlayerState = TPlayerState {};
    setExceptionDisplay([&](const std::exception& e) { result.errors.emplace_back(e.what()); });
    {
        TForm1 form;
        form.show();
        form.FormActivate(&form);
        for (const std::string& path : {a, b})
            if (!testing_support::addThroughTheAddCommand(form, QString::fromStdString(path)))
                throw std::runtime_error("the add command refused " + path);
        form.Button3->Click();   // opens the first entry and plays it
        pumpFor(0.5);
        for (int i = 0; i < runs; ++i) {
            form.Button5->Click();
            pumpFor(0.2);
            form.MediaPlayer1->setPosition(form.MediaPlayer1->Length() - 1500);
            pumpFor(0.2);
            const int64_t from = frames();
            form.Button3->Click();
            pumpFor(3.0);
            // The first tone ends about 1.5 s after the click: look from 1 s on.
            const Gap g = findGap(samples(), from + kRate);
            if (std::isnan(g.ms)) {
                ++result.missed;
            } else {
                result.gaps.push_back(g.ms);
                if (!std::isnan(g.missingMs))
                    result.missing.push_back(g.missingMs);
            }
        }
        form.Button5->Click();
        pumpFor(0.2);
    }
    setExceptionDisplay(nullptr);
    PlayerState = TPlayerState {};
    unsetenv("PULSE_SERVER");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("PLEJER_OUTPUT");
    return result;
}

} // namespace

void trackChangeRows(const Context& c)
{
    std::cout << "track change: " << c.runs << " ends per format ..." << std::endl;
    struct Pair {
        std::string what, a, b;
    };
    std::vector<double> missing, pipeMissing;
    std::string pipeGaps;
    for (const Pair& p : {Pair{"WAV → WAV", c.files->toneWavA, c.files->toneWavB},
                          Pair{"MP3 → MP3", c.files->toneMp3A, c.files->toneMp3B},
                          Pair{"WAV 44.1 kHz stereo → WAV 48 kHz mono", c.files->toneWavA, c.files->toneWav48Mono}}) {
        const Result r = measurePair(p.a, p.b, c.runs, false);
        const Result q = measurePair(p.a, p.b, c.runs, true);
        pipeGaps += " " + p.what + ": " + medianRange(q.gaps, 2) + " ms;";
        pipeMissing.insert(pipeMissing.end(), q.missing.begin(), q.missing.end());
        const double m = median(r.gaps);
        std::string detail = "ms per end " + medianRange(r.gaps, 2);
        detail += "; through a pipe sink instead (its own output, no monitor) " + medianRange(q.gaps, 2) + " ms";
        if (r.missed)
            detail += "; " + std::to_string(r.missed) + " ends without a change found";
        for (const std::string& e : r.errors)
            detail += "; error: " + e;
        missing.insert(missing.end(), r.missing.begin(), r.missing.end());
        c.report->add({"PulseAudio: track change at the end, " + p.what + " (5-min files): silence at the sink",
                       r.gaps.empty() ? "n/a" : fixed(m, 2) + " ms", "—", "—", "≤ 5 ms",
                       !r.gaps.empty() && m <= 5 && !r.missed ? Verdict::Pass : Verdict::Fail, detail});
    }
    c.report->notes.push_back(
        "Track change: the tone files rise from silence over their first 20 ms; how much of that rise is "
        "missing where the next entry's sound begins in the monitor's recording tells whether the start of a "
        "stream reaches the sink whole: " + medianRange(missing, 1) + " ms missing (±1 ms) in the null sink's "
        "monitor, " + medianRange(pipeMissing, 1) + " ms in the output of a pipe sink (module-pipe-sink, "
        "use_system_clock_for_timing=yes) playing the same track changes, where the silence was" + pipeGaps
        + " The table gives the null sink's monitor.");
}

void pipewireTrackChangeRows(const Context& c)
{
    struct Pair {
        std::string what, a, b;
    };
    std::cout << "track change on PipeWire: " << c.runs << " ends per pair ..." << std::endl;
    for (const Pair& p : {Pair{"WAV → WAV", c.files->toneWavA, c.files->toneWavB},
                          Pair{"MP3 → MP3", c.files->toneMp3A, c.files->toneMp3B},
                          Pair{"WAV 44.1 kHz stereo → WAV 48 kHz mono", c.files->toneWavA, c.files->toneWav48Mono}}) {
        const Result r = measurePair(p.a, p.b, c.runs, false, true);
        const double m = median(r.gaps);
        std::string detail = "ms per end " + medianRange(r.gaps, 2) + "; of the next entry's 20 ms onset rise, "
            + medianRange(r.missing, 1) + " ms missing (±1 ms)";
        if (r.missed)
            detail += "; " + std::to_string(r.missed) + " ends without a change found";
        for (const std::string& e : r.errors)
            detail += "; error: " + e;
        const bool lost = !r.missing.empty() && median(r.missing) > 1.0;
        c.report->add({"PipeWire: track change at the end, " + p.what + ": silence at the sink",
                       r.gaps.empty() ? "n/a" : fixed(m, 2) + " ms", "—", "—", "≤ 5 ms, nothing lost",
                       !r.gaps.empty() && m <= 5 && !r.missed && !lost ? Verdict::Pass : Verdict::Fail, detail});
    }
}

}
