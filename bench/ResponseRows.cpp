// Click to silence and click to sound, on the real program under Xvfb, and
// what opening a big file costs the window.
//
// The click is XTest's, stamped on CLOCK_MONOTONIC as it goes out to the X
// server; the sound is what the null sink plays, recorded through its monitor
// by SinkRecorder and placed on the same clock. Silence is the start of a run
// of 20 ms below -60 dBFS; sound is the first frame above it. The tones are
// steady sines at -6 dBFS, which never stay below that for 3 frames.

#include "bench/DrivenWindow.h"
#include "bench/Fixtures.h"
#include "bench/Rows.h"
#include "bench/Servers.h"
#include "bench/SinkRecorder.h"

#include "platform/media/decode/DecoderFactory.h"
#include "tests/support/SessionBus.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>

namespace bench {

namespace {

constexpr int kRate = SinkRecorder::kRate;

enum class Wait { Silence, Sound, SoundAfterSilence };

struct Event {
    std::string row;
    double clicked;
    Wait wait;
    bool fromStart = false;   // the sound is the start of a tone file
};

struct Timing {
    double ms = NAN;         // click to the awaited state at the sink
    double clockSpread = 0;  // the instrument's spread, ms
    double silentMs = NAN;   // for SoundAfterSilence: the silence's length
    double missingMs = NAN;  // for a sound from the start of a tone file: of its onset ramp, unrecorded
};

Timing measure(const SinkRecorder& rec, const std::vector<float>& s, const Event& e)
{
    Timing t;
    const SinkRecorder::Clock clock = rec.clock(e.clicked - 1, e.clicked + 1);
    if (!clock.valid)
        return t;
    t.clockSpread = 1000 * clock.spread;
    const int64_t at = int64_t(std::llround((e.clicked - clock.offset) * kRate));
    int64_t found = -1;
    switch (e.wait) {
    case Wait::Silence:
        found = SinkRecorder::firstSilence(s, at, kRate / 50);
        break;
    case Wait::Sound:
        found = SinkRecorder::firstSound(s, at);
        break;
    case Wait::SoundAfterSilence: {
        const int64_t quiet = SinkRecorder::firstSilence(s, at, 3);
        found = quiet < 0 ? -1 : SinkRecorder::firstSound(s, quiet);
        if (found >= 0)
            t.silentMs = 1000.0 * double(found - quiet) / kRate;
        break;
    }
    }
    if (found >= 0 && found - at < 10 * kRate) {
        t.ms = 1000.0 * double(found - at) / kRate;
        if (e.wait != Wait::Silence && e.fromStart)
            t.missingMs = SinkRecorder::missingOnsetMs(s, found, Fixtures::kOnsetRampMs);
    }
    return t;
}

// How a command reaches the player: a click on its active window, or an
// MPRIS call on its session bus (dbus-send, as a media key's daemon or a
// script sends it) while the window has neither the focus nor the pointer.
// The time returned is the click's, or the call's just before dbus-send starts.
double command(DrivenWindow& w, DrivenWindow::Control control, const testing_support::SessionBus* mpris)
{
    if (!mpris)
        return w.click(control);
    static const std::map<DrivenWindow::Control, std::string> kMethods = {
        {DrivenWindow::Play, "Play"}, {DrivenWindow::Pause, "Pause"}, {DrivenWindow::Stop, "Stop"},
        {DrivenWindow::Next, "Next"}};
    testing_support::Launch l;
    l.argv = {"dbus-send", "--bus=" + mpris->address(), "--type=method_call", "--dest=org.mpris.MediaPlayer2.plejer",
              "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player." + kMethods.at(control)};
    const double t = now();
    testing_support::Process send(l);
    send.wait(5000);
    return t;
}

// Runs the sequence of commands on a fresh plejer window.
void responsivenessCycle(const Context& c, const XServer& x, const PulseServer* sound,
                         std::vector<std::string> env, std::vector<Event>& events,
                         const testing_support::SessionBus* mpris = nullptr)
{
    if (mpris)
        for (const std::string& e : mpris->clientEnv())
            env.push_back(e);
    DrivenWindow w(c.plejer, x, sound, env);
    if (w.waitShown() < 0)
        throw std::runtime_error("plejer's window did not show");
    for (const std::string* f : {&c.files->toneMp3A, &c.files->toneMp3B, &c.files->toneWavA, &c.files->toneWavB})
        w.add(*f);
    if (mpris)
        w.leave();
    sleepFor(mpris ? 1.0 : 0.5);
    auto step = [&](DrivenWindow::Control control, const std::string& row, Wait wait, double settle) {
        const bool fromStart = control == DrivenWindow::Play || control == DrivenWindow::Next;
        events.push_back({row, command(w, control, mpris), wait, fromStart});
        sleepFor(settle);
    };
    step(DrivenWindow::Play, "Play → first sound (first Play: opens a 5-min MP3)", Wait::Sound, 1.0);
    step(DrivenWindow::Pause, "Pause → silence", Wait::Silence, 0.6);
    step(DrivenWindow::Pause, "Pause again (resume) → first sound", Wait::Sound, 1.0);
    step(DrivenWindow::Stop, "Stop → silence", Wait::Silence, 0.6);
    step(DrivenWindow::Play, "Play after Stop → first sound", Wait::Sound, 1.0);
    step(DrivenWindow::Next, "Next mid-entry → next entry's first sound (5-min MP3)", Wait::SoundAfterSilence, 1.0);
    step(DrivenWindow::Next, "Next mid-entry → next entry's first sound (5-min WAV)", Wait::SoundAfterSilence, 1.0);
    step(DrivenWindow::Next, "Next mid-entry → next entry's first sound (5-min WAV)", Wait::SoundAfterSilence, 1.0);
    step(DrivenWindow::Next, "Next mid-entry → next entry's first sound (5-min MP3)", Wait::SoundAfterSilence, 1.0);
    step(DrivenWindow::Stop, "Stop → silence", Wait::Silence, 0.5);
    w.click(DrivenWindow::Exit);
    w.waitEnd(3000);
}

// Each row's bound: a click on the active window 30 ms (Next 40 ms), an
// MPRIS command to the window not active 100 ms.
std::function<double(const std::string&)> bounds(bool mpris)
{
    return [mpris](const std::string& row) { return mpris ? 100.0 : row.rfind("Next", 0) == 0 ? 40.0 : 30.0; };
}

// The rows of one series of cycles, each row's name after `prefix`;
// `target` gives a row's bound in ms (0: report only).
void reportClicks(const Context& c, const SinkRecorder& rec, const std::vector<Event>& events,
                                 const std::string& prefix, const std::function<double(const std::string&)>& target)
{
    const std::vector<float> s = rec.samples();
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> ms, silent;
    std::vector<double> spreads, missing;
    std::map<std::string, int> missed;
    for (const Event& e : events) {
        if (!ms.count(e.row))
            order.push_back(e.row);
        const Timing t = measure(rec, s, e);
        spreads.push_back(t.clockSpread);
        if (std::isnan(t.ms))
            ++missed[e.row];
        else
            ms[e.row].push_back(t.ms);
        if (!std::isnan(t.missingMs))
            missing.push_back(t.missingMs);
        if (!std::isnan(t.silentMs))
            silent[e.row].push_back(t.silentMs);
    }
    for (const std::string& row : order) {
        const std::vector<double>& v = ms[row];
        std::string detail = "ms per click " + medianRange(v, 1) + " over " + std::to_string(v.size()) + " clicks";
        if (missed[row])
            detail += "; " + std::to_string(missed[row]) + " clicks without the awaited change at the sink";
        if (!silent[row].empty())
            detail += "; of which silent at the sink " + medianRange(silent[row], 1) + " ms";
        const double m = median(v);
        const double bound = target(row);
        const Verdict verdict = bound <= 0 ? Verdict::Report
            : !v.empty() && m <= bound && !missed[row] ? Verdict::Pass : Verdict::Fail;
        c.report->add({prefix + row, v.empty() ? "n/a" : fixed(m, 1) + " ms", "—", "—",
                       bound <= 0 ? "report" : "≤ " + fixed(bound, 0) + " ms", verdict, detail});
    }
}

} // namespace

void responsivenessRows(const Context& c)
{
    std::cout << "responsiveness: " << c.runs << " cycles ..." << std::endl;
    XServer x;
    SoundServer sound;
    SinkRecorder rec(sound.serverString());
    std::vector<Event> events;
    for (int i = 0; i < c.runs; ++i)
        responsivenessCycle(c, x, &sound, {}, events);
    testing_support::SessionBus bus;
    bus.require();
    std::vector<Event> remote;
    for (int i = 0; i < c.runs; ++i)
        responsivenessCycle(c, x, &sound, {}, remote, &bus);
    sleepFor(0.5);
    const std::vector<float> s = rec.samples();
    std::vector<double> spreads, missing;
    for (const Event& e : events) {
        const Timing t = measure(rec, s, e);
        spreads.push_back(t.clockSpread);
        if (!std::isnan(t.missingMs))
            missing.push_back(t.missingMs);
    }
    reportClicks(c, rec, events, "PulseAudio: ", bounds(false));
    reportClicks(c, rec, remote, "PulseAudio, window not active, MPRIS command: ", bounds(true));
    c.report->notes.push_back(
        "Click-to-sink timing: the click is stamped when XTest's release goes out to the X server; the sink's "
        "side is placed on the same clock through the recording stream's latency (negative for a monitor), "
        "fitted over the fragments within 1 s of the click. The fit's own spread (half the 10–90 % range of "
        "the fragments) was " + medianRange(spreads, 2) + " ms; add ±0.1 ms for the threshold and the X round trip. "
        "The recorder asks for 10 ms fragments with PA_STREAM_ADJUST_LATENCY, which makes the null sink render "
        "at most about 10 ms ahead (a low-latency card); the player's own buffer and requests are its own. "
        "Of the 20 ms rise at the start of the tone files, " + medianRange(missing, 1) + " ms (±1 ms) were "
        "missing in the recording where an entry's sound began after Play or Next.");
}

// The same commands on a private PipeWire, the graph's block size left to
// its clients: the native output; the PulseAudio output through
// pipewire-pulse; the native output while another client plays silence
// asking for 2048 frames (a browser at its default); MPRIS commands to the
// window not active. The recorder is a native capture stream of the sink
// (SinkRecorder's PipeWire side), which never sets the graph's block size.
void pipewireResponsivenessRows(const Context& c)
{
    struct Setup {
        std::string prefix;
        std::string output;   // PLEJER_OUTPUT
        bool holder;          // another client asks for 2048 frames
        bool mpris;
    };
    for (const Setup& setup : {Setup{"PipeWire: ", "pipewire", false, false},
                               Setup{"pipewire-pulse (PLEJER_OUTPUT=pulse on PipeWire): ", "pulse", false, false},
                               Setup{"PipeWire, another client holding the graph at 2048: ", "pipewire", true, false},
                               Setup{"PipeWire, window not active, MPRIS command: ", "pipewire", false, true}}) {
        std::cout << setup.prefix << c.runs << " cycles ..." << std::endl;
        XServer x;
        PipeWireServer pw(0, PipeWireServer::ChildrenOnly);
        pw.require();
        SinkRecorder rec(runtimeDirOf(pw).c_str());
        std::unique_ptr<testing_support::Process> holder;
        if (setup.holder)
            holder = holdGraph(pw, c.files->silenceWav, 2048);
        std::unique_ptr<testing_support::SessionBus> bus;
        if (setup.mpris) {
            bus = std::make_unique<testing_support::SessionBus>();
            bus->require();
        }
        std::vector<std::string> env = pw.clientEnv();
        env.push_back("PLEJER_OUTPUT=" + setup.output);
        std::vector<Event> events;
        for (int i = 0; i < c.runs; ++i)
            responsivenessCycle(c, x, nullptr, env, events, bus.get());
        sleepFor(0.5);
        reportClicks(c, rec, events, setup.prefix, bounds(setup.mpris));
    }
    c.report->notes.push_back(
        "PipeWire rows: a private PipeWire (pipewire, wireplumber, pipewire-pulse, a null sink), the graph's "
        "block size left to the clients. Clicks are timed with a native capture stream of the null sink that asks "
        "for no latency, so it never sets the graph's block size (while the player's stream is out of the graph "
        "it keeps the graph running at the default block of 1024 frames, as the sink itself does until "
        "WirePlumber suspends it 5 s later); each block it records "
        "is placed at its graph cycle's time less the stream's delay (pw_stream_get_time_n), a clock whose "
        "fit spreads by under 0.01 ms at any block size. (Where the PulseAudio recorder can be used, the graph "
        "forced to one block size, it read the same clicks 5–20 ms earlier through pipewire-pulse, its fit "
        "spreading by 3–16 ms, and read some Pauses as silent sooner than the 5 ms fade ends.) \"Another "
        "client holding the graph at 2048\": pw-cat plays silence with --latency=2048/48000 beside the player. "
        "Window active: the window has the X input focus and the pointer clicks its buttons; window not active: "
        "after the adds the focus goes to no window and the pointer to a corner of the screen, and the commands "
        "are MPRIS calls sent with dbus-send on the player's session bus (timed from just before dbus-send "
        "starts, so its start-up is counted).");
}

void openRows(const Context& c)
{
    std::cout << "open cost: " << c.runs << " runs per file ..." << std::endl;
    XServer x;
    SoundServer sound;
    SinkRecorder rec(sound.serverString());
    struct File {
        std::string what, path;
    };
    for (const File& f : {File{"10-hour MP3", c.files->tenHourMp3}, File{"2 GB WAV", c.files->bigWav}}) {
        std::vector<double> opens, sounds, stalls, idleStalls, counts;
        std::string end = "—";
        for (int i = 0; i < c.runs; ++i) {
            const double t0 = now();
            std::unique_ptr<Decoder> d = openDecoder(f.path);
            opens.push_back(1000 * (now() - t0));
            // The length, where it is counted in the background, is known
            // once the count ends.
            while (d->lengthFrames() == Decoder::kUnknownLength && now() - t0 < 60)
                sleepFor(0.001);
            counts.push_back(now() - t0);
            if (i == 0) {
                // Decoded from 2 s before the length told, the file ends
                // exactly there: the position reaches the length.
                const int64_t length = d->lengthFrames();
                const int64_t from = length - 2 * int64_t(d->format().sampleRate);
                int64_t frames = 0;
                std::vector<float> chunk(4096 * size_t(d->format().channels));
                bool ended = false;
                if (d->seek(from)) {
                    for (;;) {
                        const Decoder::ReadResult r = d->read(chunk.data(), 4096);
                        frames += r.frames;
                        if (r.status != Decoder::Status::Ok) {
                            ended = r.status == Decoder::Status::End;
                            break;
                        }
                    }
                }
                end = ended && from + frames == length ? "position = length" : "position ≠ length";
            }
        }
        for (int i = 0; i < c.runs; ++i) {
            DrivenWindow w(c.plejer, x, &sound);
            if (w.waitShown() < 0)
                throw std::runtime_error("plejer's window did not show");
            w.add(f.path);
            Pinger ping(x.display(), w.window());
            const double idleFrom = now();
            sleepFor(1.0);
            idleStalls.push_back(1000 * ping.longestWait(idleFrom, now() - 0.1));
            const double t = w.click(DrivenWindow::Play);
            sleepFor(5.0);
            stalls.push_back(1000 * ping.longestWait(t - 0.05, now() - 0.5));
            const Timing timing = measure(rec, rec.samples(), {"", t, Wait::Sound});
            if (!std::isnan(timing.ms))
                sounds.push_back(timing.ms);
            w.click(DrivenWindow::Exit);
            w.waitEnd(3000);
        }
        const double sound = median(sounds);
        c.report->add({"Open " + f.what + ": Play → first sound", fixed(sound, 1) + " ms", "—", "—", "≤ 100 ms",
                       sound <= 100 ? Verdict::Pass : Verdict::Fail,
                       "ms per run " + medianRange(sounds, 1) + "; opening alone (openDecoder in the benchmark's "
                       "process) " + medianRange(opens, 1) + " ms"});
        c.report->add({"Open " + f.what + ": exact length", end, "—", "—", "position = length",
                       end == "position = length" ? Verdict::Pass : Verdict::Fail,
                       "decoded from 2 s before the length the decoder tells, the file ends exactly there; the "
                       "length was known " + medianRange(counts, 2) + " s after the open (an MP3 longer than "
                       "a few MiB is counted in the background while it plays)"});
        const double m = median(stalls);
        c.report->add({"Open " + f.what + ": longest UI stall", fixed(m, 1) + " ms",
                       "idle window " + fixed(median(idleStalls), 1) + " ms", "—", "≤ 50 ms",
                       m <= 50 ? Verdict::Pass : Verdict::Fail,
                       "the longest a _NET_WM_PING (sent every 5 ms) waited for the window's answer from the "
                       "click on Play for 4.5 s, ms per run " + medianRange(stalls, 1)});
    }
}

// The sound server hangs (SIGSTOP) for 10 s while the user keeps clicking:
// how long the window ever takes to answer, and how long Izadji then takes
// to end the program while the server still hangs.
void hangRows(const Context& c)
{
    std::cout << "server hang: " << std::min(c.runs, 3) << " runs of 10 s ..." << std::endl;
    XServer x;
    std::vector<double> stalls, idleStalls, exits;
    for (int i = 0; i < std::min(c.runs, 3); ++i) {
        SoundServer sound;
        DrivenWindow w(c.plejer, x, &sound);
        if (w.waitShown() < 0)
            throw std::runtime_error("plejer's window did not show");
        w.add(c.files->toneMp3A);
        w.add(c.files->toneWavA);
        Pinger ping(x.display(), w.window());
        const double idleFrom = now();
        sleepFor(1.0);
        idleStalls.push_back(1000 * ping.longestWait(idleFrom, now() - 0.1));
        w.click(DrivenWindow::Play);
        sleepFor(1.0);
        ::kill(sound.pid(), SIGSTOP);
        const double hung = now();
        // Pause, resume, five Nexts, Stop, Play: what a user tries.
        for (DrivenWindow::Control control : {DrivenWindow::Pause, DrivenWindow::Pause, DrivenWindow::Next,
                                              DrivenWindow::Next, DrivenWindow::Next, DrivenWindow::Next,
                                              DrivenWindow::Next, DrivenWindow::Stop, DrivenWindow::Play}) {
            w.click(control);
            sleepFor(0.6);
        }
        sleepFor(std::max(0.0, hung + 9.5 - now()));
        stalls.push_back(1000 * ping.longestWait(hung, now() - 0.1));
        ::kill(sound.pid(), SIGCONT);
    }
    // Izadji while the server hangs and a Pause waits on it (no box up).
    for (int i = 0; i < std::min(c.runs, 3); ++i) {
        SoundServer sound;
        DrivenWindow w(c.plejer, x, &sound);
        if (w.waitShown() < 0)
            throw std::runtime_error("plejer's window did not show");
        w.add(c.files->toneWavA);
        sleepFor(1.0);   // a click while the dialog still closes is lost
        w.click(DrivenWindow::Play);
        sleepFor(1.0);
        ::kill(sound.pid(), SIGSTOP);
        w.click(DrivenWindow::Pause);
        sleepFor(0.3);
        const double exitAt = w.click(DrivenWindow::Exit);
        if (w.waitEnd(3000))
            exits.push_back(1000 * (now() - exitAt));
        ::kill(sound.pid(), SIGCONT);
    }
    const double m = median(stalls);
    c.report->add({"Server hung 10 s: longest window stall", fixed(m, 1) + " ms",
                   "idle window " + fixed(median(idleStalls), 1) + " ms", "—", "≤ 20 ms",
                   !stalls.empty() && m <= 20 ? Verdict::Pass : Verdict::Fail,
                   "the longest a _NET_WM_PING (sent every 5 ms) waited for the window's answer while the "
                   "PulseAudio server was stopped (SIGSTOP) for 10 s and Pause, resume, Next x5, Stop, Play "
                   "were clicked, ms per run " + medianRange(stalls, 1)});
    const double e = exits.empty() ? NAN : median(exits);
    c.report->add({"Server hung: Izadji → program ended", exits.empty() ? "n/a" : fixed(e, 1) + " ms", "—", "—",
                   "≤ 500 ms", !exits.empty() && e <= 500 ? Verdict::Pass : Verdict::Fail,
                   "from the click on Izadji to the end of the process, the server still stopped; ended in "
                   + std::to_string(exits.size()) + " of " + std::to_string(std::min(c.runs, 3)) + " runs, ms "
                   + medianRange(exits, 1)});
}

}
