// Every frame of every entry is heard once, in order, on every output and
// server: random sequences of WAV and MP3 entries, from one frame to 2 s, 8 to
// 192 kHz, 1 to 8 channels, played back to back through the media component
// as the window plays them (each entry opened and played from the
// notification that the one before has ended), and recorded at the sink on
// the server's own clock (PulseAudio: a pipe sink; PipeWire: the graph).
//
// What each entry carries, and how it is found in the recording:
//   - an entry at the sink's format (48 kHz stereo) that is a float WAV
//     carries a frame counter on the left and its own number on the right,
//     and an MP3 one is known sample for sample from the decoder: nothing
//     converts them, so each must arrive exactly, every frame where it
//     belongs;
//   - every other entry is converted (by the server or the player) and
//     carries the same band-limited noise on every channel, a signal whose
//     every millisecond differs from its neighbours'. The test converts it
//     to 48 kHz itself and fits it to the recording, once at the entry's
//     head and once at its tail: each lies within 1 ms of where the entry
//     before ended (plus the silence a format change may leave), and tail
//     and head agree to within 1 ms, so no more than that is lost or doubled;
//     nothing from head to tail is quiet for more than 1 ms.
// On the switching setup the entries start with the player's interactive
// hint off (2048-frame blocks) and the hint flips every kSwitchMs while they
// play: the same holds (the output changes its block size only once
// nothing is heard: PipeWireOutput.h).
// Between two entries of the same rate and channels no silence is allowed
// (exactly none between two exact ones); at a change of either, at most 5 ms.
// Nothing sounds after the last entry.
//
// The seed of a sequence is in the test's name and printed on a failure;
// --gtest_filter='*Conservation*/<setup>_<seed>' plays it again, and
// PLEJER_CONSERVATION_SEED=<n> adds a run of seed n to the fixed ones (on
// every setup).

#include "platform/media/core/TMediaPlayer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/OutputProbes.h"
#include "tests/support/Process.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Retries.h"
#include "tests/support/TestSound.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using testing_support::SoundSetup;
using testing_support::TestSound;
using M = TMediaPlayer;

namespace {

constexpr int kRate = 48000;          // the sink's
constexpr int64_t kMs = kRate / 1000; // recorded frames per millisecond
constexpr int64_t kFormatChangeGap = 5 * kMs;
constexpr int64_t kTolerance = kMs;   // where something converts
constexpr int64_t kFitFrames = 10 * kMs;
// Where an entry is looked for after the one before: far enough to report a
// gap that is too long with its figure.
constexpr int64_t kSearchFrames = 250 * kMs;
// How often the switching setup flips the hint: within the shortest
// sequence, whose end is told up to about 180 ms before it is heard.
constexpr int kSwitchMs = 100;

struct Entry {
    bool mp3 = false;
    int rate = kRate;
    int channels = 2;
    int64_t frames = 1;

    bool sameFormat(const Entry& o) const { return rate == o.rate && channels == o.channels; }
    bool atSinkFormat() const { return rate == kRate && channels == 2; }
    int64_t heardFrames() const { return static_cast<int64_t>(std::llround(double(frames) * kRate / rate)); }
};

std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    return out << (e.mp3 ? "MP3 " : "WAV ") << e.frames << " frames, " << e.channels << " ch at " << e.rate << " Hz";
}

// A random sequence: a third at the sink's format, a fifth of the rest the
// format of the entry before; lengths log-uniform from one frame to 2 s.
std::vector<Entry> randomEntries(unsigned seed)
{
    std::mt19937 random(seed);
    const int wavRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    const int mp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    std::vector<Entry> entries;
    int64_t heard = 0;
    while (entries.size() < 12 && heard < 7 * kRate) {
        Entry e;
        e.mp3 = random() % 3 == 0;
        const unsigned kind = random() % 15;
        if (kind < 5) {
            e.rate = kRate;
            e.channels = 2;
        } else if (kind < 8 && !entries.empty() && (!e.mp3 || entries.back().channels <= 2)) {
            e.rate = entries.back().rate;
            e.channels = entries.back().channels;
            if (e.mp3 && std::find(std::begin(mp3Rates), std::end(mp3Rates), e.rate) == std::end(mp3Rates))
                e.mp3 = false;
        } else if (e.mp3) {
            e.rate = mp3Rates[random() % std::size(mp3Rates)];
            e.channels = 1 + static_cast<int>(random() % 2);
        } else {
            e.rate = wavRates[random() % std::size(wavRates)];
            e.channels = 1 + static_cast<int>(random() % 8);
        }
        const double logLength = std::uniform_real_distribution<double>(0, std::log(2.0 * e.rate))(random);
        e.frames = std::max<int64_t>(1, static_cast<int64_t>(std::exp(logLength)));
        entries.push_back(e);
        heard += e.heardFrames();
    }
    return entries;
}

// The exact entry's signal: a frame counter on the left, the entry's number
// on the right, the sign alternating from entry to entry. Exact in float.
std::vector<float> counterSignal(const Entry& e, size_t number)
{
    const float sign = number % 2 ? -1.f : 1.f;
    std::vector<float> s(static_cast<size_t>(e.frames) * 2);
    for (int64_t i = 0; i < e.frames; ++i) {
        s[size_t(i) * 2] = sign * (0.25f + static_cast<float>(i) / float(1 << 20));
        s[size_t(i) * 2 + 1] = sign * (0.125f + static_cast<float>(number) / float(1 << 12));
    }
    return s;
}

// The converted entry's signal: a sum of sines of random frequencies up to a
// fifth of the lower of its rate and the sink's, the same on every channel,
// never louder than kNoisePeak. A WAV entry shorter than 2 ms at the sink
// holds a loud level instead, a click that shows where it is heard.
constexpr double kNoisePeak = 0.4;
constexpr float kClick = 0.9f;

std::vector<float> noiseSignal(const Entry& e, std::mt19937& random)
{
    const double top = 0.2 * std::min(e.rate, kRate);
    std::uniform_real_distribution<double> frequency(150, top), phase(0, 2 * std::numbers::pi);
    std::vector<std::pair<double, double>> sines(9);
    for (auto& [f, p] : sines)
        f = frequency(random), p = phase(random);
    std::vector<float> s(static_cast<size_t>(e.frames) * size_t(e.channels));
    const bool click = !e.mp3 && e.heardFrames() < 2 * kMs;
    for (int64_t i = 0; i < e.frames; ++i) {
        double v = 0;
        for (const auto& [f, p] : sines)
            v += std::sin(2 * std::numbers::pi * f * double(i) / e.rate + p);
        for (int c = 0; c < e.channels; ++c)
            s[size_t(i) * size_t(e.channels) + size_t(c)] = click ? kClick : static_cast<float>(kNoisePeak * v / 9);
    }
    return s;
}

// Writes the entry's file (an MP3 through lame, as users make them) and
// returns its path.
std::string writeEntry(const fixtures::TempDir& dir, const Entry& e, size_t number, std::mt19937& random)
{
    const std::string base = dir.path("entry" + std::to_string(number));
    const bool exactWav = e.atSinkFormat() && !e.mp3;
    const std::vector<float> samples = exactWav ? counterSignal(e, number) : noiseSignal(e, random);
    if (!e.mp3) {
        fixtures::writeSamples(base + ".wav", e.rate, e.channels, samples, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        return base + ".wav";
    }
    fixtures::writeSamples(base + "-source.wav", e.rate, e.channels, samples, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    char khz[16];
    std::snprintf(khz, sizeof khz, "%g", e.rate / 1000.0);
    // A bit rate whose frames hold the encoder's tag with the delay and the
    // padding (lame leaves it out of smaller frames), so that the decoder
    // can give the entry exactly.
    const std::string bitRate = e.rate >= 32000 ? "128" : "64";
    if (!testing_support::runCommand({"lame", "--quiet", "-b", bitRate, "--resample", khz, "-m", e.channels == 1 ? "m" : "j",
                                      base + "-source.wav", base + ".mp3"}, 20000))
        throw std::runtime_error("lame could not encode " + base + "-source.wav");
    return base + ".mp3";
}

// The entry as the sink gets it where it is converted: the mean of its
// channels (all the same), converted to the sink's rate with a windowed sinc.
std::vector<float> convertedReference(const std::vector<float>& decoded, const Entry& e)
{
    std::vector<double> mono(static_cast<size_t>(e.frames));
    for (size_t i = 0; i < mono.size(); ++i) {
        double sum = 0;
        for (int c = 0; c < e.channels; ++c)
            sum += decoded[i * size_t(e.channels) + size_t(c)];
        mono[i] = sum / e.channels;
    }
    const int64_t length = e.heardFrames();
    std::vector<float> out(static_cast<size_t>(length));
    const double ratio = double(e.rate) / kRate;    // input frames per output frame
    const double cutoff = std::min(1.0, 1.0 / ratio);
    const double half = 24 / cutoff;                // the kernel's half width, in input frames
    for (int64_t j = 0; j < length; ++j) {
        const double t = double(j) * ratio;
        const auto first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(t - half)));
        const auto last = std::min<int64_t>(e.frames - 1, static_cast<int64_t>(std::floor(t + half)));
        double v = 0;
        for (int64_t n = first; n <= last; ++n) {
            const double x = t - double(n);
            const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * cutoff * x) / (std::numbers::pi * cutoff * x);
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / half);
            v += mono[size_t(n)] * cutoff * sinc * window;
        }
        out[size_t(j)] = static_cast<float>(v);
    }
    return out;
}

// How well `reference[from, to)` placed at recording frame `at` matches the
// left channel: the gain that fits best, and what remains, relative to it.
struct Fit {
    int64_t at = -1;
    double gain = 0;
    double residual = INFINITY;
};

Fit fitAt(const std::vector<float>& left, const std::vector<float>& reference, int64_t from, int64_t to, int64_t at)
{
    Fit fit;
    fit.at = at;
    if (at + from < 0 || at + to > static_cast<int64_t>(left.size()))
        return fit;
    double xr = 0, rr = 0, xx = 0;
    for (int64_t i = from; i < to; ++i) {
        const double x = left[size_t(at + i)], r = reference[size_t(i)];
        xr += x * r;
        rr += r * r;
        xx += x * x;
    }
    if (rr <= 0)
        return fit;
    fit.gain = xr / rr;
    const double fitted = fit.gain * fit.gain * rr;
    fit.residual = fitted > 0 ? std::max(0.0, xx - 2 * fit.gain * xr + fitted) / fitted : INFINITY;
    return fit;
}

// The best of fitAt over `at` in [lo, hi], among the gains a mix can give
// (from `minGain`).
Fit bestFit(const std::vector<float>& left, const std::vector<float>& reference, int64_t from, int64_t to, int64_t lo,
            int64_t hi, double minGain = 0.1)
{
    Fit best;
    for (int64_t at = lo; at <= hi; ++at) {
        const Fit f = fitAt(left, reference, from, to, at);
        if (f.gain > minGain && f.gain < 2 && f.residual < best.residual)
            best = f;
    }
    return best;
}

// Where the exact entry's first frame is, in [lo, hi], or -1.
int64_t findExact(const std::vector<float>& stereo, const std::vector<float>& decoded, int64_t lo, int64_t hi)
{
    const int64_t frames = static_cast<int64_t>(stereo.size()) / 2;
    for (int64_t at = std::max<int64_t>(0, lo); at <= std::min(hi, frames - 1); ++at)
        if (stereo[size_t(at) * 2] == decoded[0] && stereo[size_t(at) * 2 + 1] == decoded[1])
            return at;
    return -1;
}

struct Heard {
    int64_t start = -1;   // the recording frame of the entry's first frame
    int64_t end = -1;     // after its last
    std::string what;     // figures for a failure message
};

void expectHeardInTurn(const std::vector<float>& stereo, const std::vector<Entry>& entries,
                       const std::vector<std::vector<float>>& decoded);

// Plays the entries through the media component as the window does, records
// them and checks what was heard (see the head of this file).
void expectEveryFrameHeardOnce(TestSound& sound, const std::vector<Entry>& entries, unsigned seed)
{
    fixtures::TempDir dir;
    std::mt19937 random(seed);
    std::vector<std::string> paths;
    std::vector<std::vector<float>> decoded;
    std::ostringstream list;
    int64_t heardFrames = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        list << "\n  " << k << ": " << e;
        paths.push_back(writeEntry(dir, e, k, random));
        decoded.push_back(fixtures::decodeAll(paths.back()));
        ASSERT_EQ(static_cast<int64_t>(decoded.back().size()), e.frames * e.channels)
            << "the decoder does not give entry " << k << " (" << e << ") whole" << list.str();
        heardFrames += e.heardFrames();
    }
    SCOPED_TRACE("entries:" + list.str());

    // On PipeWire two recorders listen to the sink: a recorder on a loaded
    // machine now and then misses a block of the graph that the other gets
    // (the player cannot make one take whole and the other not). The second
    // take counts only where a missed block was counted (Retries.h).
    const testing_support::MissedBlocks missed;
    TestSound::Recorder recorder(sound, TestSound::Recorder::Tap::SinkOutput);
    ASSERT_TRUE(recorder.running());
    std::unique_ptr<TestSound::Recorder> second;
    if (sound.setup().server == SoundSetup::PipeWire) {
        second = std::make_unique<TestSound::Recorder>(sound, TestSound::Recorder::Tap::SinkOutput);
        ASSERT_TRUE(second->running());
    }
    std::vector<std::string> errors;
    {
        TMediaPlayer player;
        player.setOutputFactory(sound.outputFactory());
        size_t next = 0;
        auto playNext = [&] {
            player.setFileName(QString::fromStdString(paths[next++]));
            player.Open();
            player.Play();
        };
        // As the window's notification handler: an entry that came to a halt
        // by itself is followed by the next one.
        player.OnNotify = [&](TObject*) {
            try {
                if (player.Mode() == M::mpStopped && next < paths.size())
                    playNext();
            } catch (const std::exception& ex) {
                errors.push_back(ex.what());
            }
            player.setNotify(true);
        };
        QTimer flip;
        bool interactive = false;
        int switches = 0;
        if (sound.setup().switching) {
            player.setInteractive(interactive);
            QObject::connect(&flip, &QTimer::timeout, [&] {
                player.setInteractive(interactive = !interactive);
                ++switches;
            });
            flip.start(kSwitchMs);
        }
        playNext();
        const int bound = static_cast<int>(heardFrames / kMs) + 1000 * static_cast<int>(entries.size()) + 3000;
        const bool done = testing_support::waitFor(
            [&] { return !errors.empty() || (next == paths.size() && player.Mode() == M::mpStopped); }, bound);
        ASSERT_TRUE(errors.empty()) << errors.front();
        ASSERT_TRUE(done) << "entry " << next - 1 << " did not end: mode " << player.Mode() << " at "
                          << player.Position() << " of " << player.Length();
        flip.stop();
        if (sound.setup().switching) {
            EXPECT_GE(switches, 1) << "the entries ended before the hint flipped";
        }
        // The end is told before the last frames are heard; a graph hands
        // its recorder whole blocks. Half a second more of the sink, however
        // late the recordings arrive.
        const long long first = recorder.framesSoFar(), other = second ? second->framesSoFar() : 0;
        testing_support::waitFor([&] {
            return recorder.framesSoFar() >= first + 500 * kMs && (!second || second->framesSoFar() >= other + 500 * kMs);
        }, 10000);
    }
    std::vector<std::vector<float>> takes = {recorder.stop()};
    if (second)
        takes.push_back(second->stop());
    if (takes.size() == 2
        && testing_support::settled([&] { expectHeardInTurn(takes.front(), entries, decoded); }, missed,
                                    "the first recorder's take"))
        return;
    expectHeardInTurn(takes.back(), entries, decoded);
}

// Checks one recording of the entries (see the head of this file).
void expectHeardInTurn(const std::vector<float>& stereo, const std::vector<Entry>& entries,
                       const std::vector<std::vector<float>>& decoded)
{
    std::vector<float> left(stereo.size() / 2);
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = stereo[2 * i];

    int64_t onset = -1;
    for (size_t i = 0; i < left.size() && onset < 0; ++i)
        if (std::fabs(left[i]) > 1e-4f)
            onset = static_cast<int64_t>(i);
    ASSERT_GE(onset, 0) << "nothing was heard";

    std::vector<Heard> heard;
    std::ostringstream figures;
    for (size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        const int64_t length = e.heardFrames();
        const bool exact = e.atSinkFormat();
        // Where it may start: after the entry before, or around the onset. A
        // few frames fit too many places: those are looked for only where
        // they may be.
        const bool brief = !exact && length < 2 * kMs;
        const int64_t lo = k == 0 ? onset - 2 * kMs : heard.back().end - kTolerance;
        const int64_t hi = k == 0 ? onset + 2 * kMs
                                  : heard.back().end + (brief ? kFormatChangeGap + kTolerance : kSearchFrames);
        Heard h;
        if (exact) {
            h.start = findExact(stereo, decoded[k], lo, hi);
            ASSERT_GE(h.start, 0) << "entry " << k << " (" << e << ") was not heard within " << (hi - lo) / kMs
                                  << " ms of " << (k ? "the one before" : "the first sound") << figures.str();
            ASSERT_LE(h.start + length, static_cast<int64_t>(left.size())) << "entry " << k << " was cut short";
            for (int64_t i = 0; i < length; ++i)
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(stereo[size_t(h.start + i) * 2 + size_t(c)], decoded[k][size_t(i) * 2 + size_t(c)])
                        << "entry " << k << " (" << e << "), frame " << i << " of " << length << ", channel " << c
                        << figures.str();
            h.end = h.start + length;
            h.what = "exact";
        } else {
            const std::vector<float> reference = convertedReference(decoded[k], e);
            const int64_t window = std::min(length, kFitFrames);
            // A few frames fit faintly almost anywhere (a scaled-down edge of
            // a neighbour): those must be found at about their own level.
            const Fit head = bestFit(left, reference, 0, window, lo, hi, brief ? 0.5 : 0.1);
            ASSERT_GE(head.at, 0) << "entry " << k << " (" << e << ") was not heard within " << (hi - lo) / kMs
                                  << " ms of " << (k ? "the one before" : "the first sound") << figures.str();
            const Fit tail = length > window
                ? bestFit(left, reference, length - window, length, head.at - 5 * kMs, head.at + 5 * kMs)
                : head;
            ASSERT_GE(tail.at, 0) << "the end of entry " << k << " (" << e << ") was not heard within 5 ms of "
                                  << "where it belongs" << figures.str();
            // A fit over a few frames is dominated by the edges, which the
            // neighbours' conversion overlaps.
            const double worst = window >= 2 * kMs ? 0.05 : 0.5;
            EXPECT_LT(head.residual, worst) << "entry " << k << " (" << e << ") does not sound as it should where "
                                            << "it starts, at " << head.at << figures.str();
            EXPECT_LT(tail.residual, worst) << "entry " << k << " (" << e << ") does not sound as it should where "
                                            << "it ends, at " << tail.at + length << figures.str();
            EXPECT_NEAR(double(tail.at), double(head.at), double(kTolerance))
                << "entry " << k << " (" << e << ") was heard " << double(tail.at - head.at) / kMs
                << " ms longer than it is" << figures.str();
            h.start = head.at;
            h.end = tail.at + length;
            const int64_t quiet = testing_support::longestQuiet(left, h.start, h.end);
            EXPECT_LE(quiet, kTolerance) << "entry " << k << " (" << e << ") falls silent for "
                                         << double(quiet) / kMs << " ms" << figures.str();
            // A click too short for a fit to tell it from its neighbours
            // must sound louder than they ever do, where it belongs.
            float peak = 0;
            for (const float v : reference)
                peak = std::max(peak, std::fabs(v));
            if (brief && peak > 1.5 * kNoisePeak) {
                float loudest = 0;
                for (int64_t i = std::max<int64_t>(0, h.start - kMs); i < std::min<int64_t>(h.end + kMs, left.size()); ++i)
                    loudest = std::max(loudest, std::fabs(left[size_t(i)]));
                EXPECT_GT(loudest, 0.75 * peak) << "entry " << k << " (" << e << ") was not heard where it belongs, "
                                                << "at " << h.start << figures.str();
            }
            std::ostringstream w;
            w.precision(3);
            w << "fits " << head.residual << " / " << tail.residual << " at gain " << head.gain << ", quiet for at most "
              << quiet << " frames";
            h.what = w.str();
        }
        if (k > 0) {
            const Entry& before = entries[k - 1];
            const int64_t gap = h.start - heard.back().end;
            const bool bothExact = exact && before.atSinkFormat();
            if (e.sameFormat(before) && bothExact)
                EXPECT_EQ(gap, 0) << "frames between entries " << k - 1 << " and " << k << " of the same format"
                                  << figures.str();
            else if (e.sameFormat(before))
                EXPECT_LE(std::abs(gap), kTolerance) << "silence between entries " << k - 1 << " and " << k
                                                     << " of the same format: " << double(gap) / kMs << " ms"
                                                     << figures.str();
            else
                EXPECT_TRUE(gap >= (bothExact ? 0 : -kTolerance)
                            && gap <= kFormatChangeGap + (bothExact ? 0 : kTolerance))
                    << "silence where the format changes between entries " << k - 1 << " and " << k << ": "
                    << double(gap) / kMs << " ms" << figures.str();
            figures << "\n  " << k - 1 << " → " << k << ": " << double(gap) / kMs << " ms";
        }
        figures << "\n  entry " << k << " at " << h.start << ", " << h.what;
        heard.push_back(h);
    }
    // Nothing after the last entry (past a converter's ringing).
    const int64_t after = heard.back().end + (entries.back().atSinkFormat() ? 0 : kMs);
    int64_t lastLoud = -1;
    for (int64_t i = after; i < static_cast<int64_t>(left.size()); ++i)
        if (std::fabs(left[size_t(i)]) >= 1e-3f)
            lastLoud = i;
    EXPECT_LT(lastLoud, 0) << "something sounded after the last entry, up to "
                           << double(lastLoud - heard.back().end) / kMs << " ms after its end" << figures.str();
    if (::testing::Test::HasFailure())
        std::cout << "figures:" << figures.str() << std::endl;
}

// Starts the setup's server and plays the entries there; on PipeWire an
// attempt in which a block was counted as missed may be followed by another
// (see Retries.h).
void playOnEvery(const SoundSetup& setup, const std::vector<Entry>& entries, unsigned seed)
{
    if (testing_support::findExecutable("lame").empty())
        GTEST_SKIP() << "lame is not installed";
    if (const std::string why = testing_support::missesBlocksHere(setup); !why.empty())
        GTEST_SKIP() << why;
    testing_support::app();
    TestSound sound(setup);
    PLEJER_NEED_SERVER(sound);
    if (setup.server == SoundSetup::PipeWire)
        testing_support::withRetries([&] { expectEveryFrameHeardOnce(sound, entries, seed); });
    else
        expectEveryFrameHeardOnce(sound, entries, seed);
}

class Conservation : public ::testing::TestWithParam<std::tuple<SoundSetup, unsigned>> {};

TEST_P(Conservation, EveryFrameOfEveryEntryIsHeardOnceInOrder)
{
    const auto [setup, seed] = GetParam();
    std::cout << "seed " << seed << " on " << setup.name() << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed) + " on " + setup.name() + " (PLEJER_CONSERVATION_SEED="
                 + std::to_string(seed) + ", or --gtest_filter='*Conservation*/" + setup.name() + "_"
                 + std::to_string(seed) + "')");
    playOnEvery(setup, randomEntries(seed), seed);
}

std::vector<unsigned> seeds()
{
    std::vector<unsigned> s = {1, 2, 3, 4, 5};
    if (const char* extra = std::getenv("PLEJER_CONSERVATION_SEED")) {
        const auto seed = static_cast<unsigned>(std::strtoul(extra, nullptr, 10));
        if (std::find(s.begin(), s.end(), seed) == s.end())
            s.push_back(seed);
    }
    return s;
}

const auto kSetups = ::testing::Values(testing_support::kPulseAudio, testing_support::kPipeWirePulse,
                                       testing_support::kPipeWireNative, testing_support::kPipeWireNative2048,
                                       testing_support::kPipeWireNativeSwitching);

INSTANTIATE_TEST_SUITE_P(Sound, Conservation, ::testing::Combine(kSetups, ::testing::ValuesIn(seeds())),
                         [](const auto& info) {
                             return std::get<0>(info.param).name() + "_" + std::to_string(std::get<1>(info.param));
                         });

// Every kind of neighbour once: the same format, a change of rate, of
// channels, of both, WAV to MP3 and back, single frames between long entries
// of other formats, and an entry at the sink's format between two converted.
class ConservationOfChanges : public ::testing::TestWithParam<SoundSetup> {};

TEST_P(ConservationOfChanges, EveryKindOfNeighbourKeepsEveryFrame)
{
    const std::vector<Entry> entries = {
        {false, 48000, 2, 9600}, {false, 48000, 2, 1},    {false, 44100, 2, 22050}, {false, 44100, 2, 4410},
        {false, 44100, 6, 1},    {false, 44100, 2, 8820}, {true, 44100, 2, 13230},  {true, 22050, 1, 2205},
        {false, 8000, 1, 1},     {true, 48000, 2, 9600},  {false, 192000, 8, 19200}, {false, 48000, 2, 3},
        {false, 96000, 1, 9600}, {true, 48000, 2, 1152},  {false, 48000, 2, 4800},
    };
    playOnEvery(GetParam(), entries, 0);
}

INSTANTIATE_TEST_SUITE_P(Sound, ConservationOfChanges, kSetups, testing_support::setupName);

} // namespace
