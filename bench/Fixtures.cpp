#include "bench/Fixtures.h"

#include "platform/media/decode/DecoderFactory.h"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Divisible by four, so a note of 250 ms is exactly 11025 frames.
constexpr int kRate = 44100;
using Generator = std::function<void(float* out, int64_t first, int64_t frames)>;

// Music-like: a melody with six harmonics and a struck envelope, a new note
// every 250 ms from a pentatonic scale, a bass line every 500 ms, and a
// little noise that differs between the channels.
class Music {
public:
    // The phases and the noise carry over from call to call, so the ranges must follow one another
    // from frame 0, as write() asks for them. first only tells which note is due.
    void operator()(float* out, int64_t first, int64_t frames)
    {
        for (int64_t i = 0; i < frames; ++i) {
            const int64_t n = first + i;
            const double t = double(n) / kRate;
            // Frame 22050, at half a second, starts note 2 and bass note 1.
            const int64_t note = n / (kRate / 4);
            const int64_t bassNote = n / (kRate / 2);
            static constexpr int kScale[] = {0, 2, 4, 7, 9, 12, 14, 16};
            // Index 3 of the scale is 7 semitones, which gives about 329.6 Hz.
            const double f = 220.0 * std::pow(2.0, kScale[hash(note) % 8] / 12.0);
            // Modulo 5 keeps the bass within the first octave of the scale, and the offset of 1000
            // gives it other hash values than the melody's.
            const double fb = 55.0 * std::pow(2.0, kScale[hash(bassNote + 1000) % 5] / 12.0);
            // The phase is summed up rather than computed from time, so it does not jump when the
            // frequency changes; a jump would be heard as a click.
            m_phase += 2 * std::numbers::pi * f / kRate;
            m_bassPhase += 2 * std::numbers::pi * fb / kRate;
            const double age = t - double(note) * 0.25;
            // Starts at 0.35, climbs to about 0.95 within 10 ms and has fallen to about 0.44 when
            // the next note begins at 0.25 s.
            const double env = 0.35 + 0.65 * std::exp(-age * 8) * std::min(1.0, age / 0.01);
            double melody = 0;
            for (int k = 1; k <= 6; ++k)
                melody += std::sin(k * m_phase) / k;
            const double bass = std::sin(m_bassPhase) + 0.3 * std::sin(2 * m_bassPhase);
            // A one-pole low-pass on each channel. Each draws its own random numbers, which is
            // what makes the channels' noise differ.
            m_noiseL = 0.7 * m_noiseL + 0.3 * noise();
            m_noiseR = 0.7 * m_noiseR + 0.3 * noise();
            // Stays below full scale: the harmonics sum to at most 2.45 and the bass to 1.3, so
            // the left channel cannot exceed 0.22 * 2.45 + 0.18 * 1.3 + 0.05, about 0.82.
            const double l = 0.22 * env * melody + 0.18 * bass + 0.05 * m_noiseL;
            const double r = 0.16 * env * melody + 0.18 * bass + 0.05 * m_noiseR;
            out[2 * i] = float(l);
            out[2 * i + 1] = float(r);
        }
    }

private:
    // Depends on the index alone, so a note's pitch is the same in every run.
    static uint32_t hash(int64_t x)
    {
        uint64_t z = uint64_t(x) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        return uint32_t((z ^ (z >> 31)) >> 32);
    }
    double noise()
    {
        // A linear congruential step modulo 2^64. The upper 32 bits are used because the low ones
        // repeat after short periods; read as signed, they give values from -1 to just below 1.
        m_seed = m_seed * 6364136223846793005ull + 1442695040888963407ull;
        return double(int32_t(m_seed >> 32)) / 2147483648.0;
    }
    double m_phase = 0, m_bassPhase = 0, m_noiseL = 0, m_noiseR = 0;
    uint64_t m_seed = 12345;
};

// A sine that rises from silence over its first kOnsetRampMs, on every channel.
Generator tone(double frequency, double amplitude, int rate = kRate, int channels = 2)
{
    return [frequency, amplitude, rate, channels](float* out, int64_t first, int64_t frames) {
        const double step = 2 * std::numbers::pi * frequency / rate;
        // 882 frames at 44.1 kHz, 960 at 48 kHz.
        const int64_t ramp = int64_t(rate) * Fixtures::kOnsetRampMs / 1000;
        for (int64_t i = 0; i < frames; ++i) {
            const double gain = first + i < ramp ? double(first + i) / double(ramp) : 1.0;
            // Wrapping after 100 s keeps the sine's argument small and so precise over hours. The
            // seam is inaudible because a whole number of hertz completes whole cycles in 100 s,
            // 44000 of them at 440 Hz.
            const float v = float(gain * amplitude * std::sin(step * double((first + i) % (int64_t(rate) * 100))));
            for (int c = 0; c < channels; ++c)
                out[channels * i + c] = v;
        }
    };
}

// Takes the generator by value, so each file starts from a fresh state. The rate and channel count
// must match those the generator was made for.
void write(const std::string& path, int format, bool vbr, int64_t frames, Generator gen, int rate = kRate,
           int channels = 2)
{
    if (std::filesystem::exists(path))
        return;
    const std::string partial = path + ".partial";
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(partial.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot write " + partial + ": " + sf_strerror(nullptr));
    if (vbr) {
        int mode = SF_BITRATE_MODE_VARIABLE;
        sf_command(f, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
    std::vector<float> chunk(size_t(rate) * size_t(channels));
    for (int64_t at = 0; at < frames;) {
        // One second at a time, with the last chunk holding whatever remains.
        const int64_t n = std::min<int64_t>(rate, frames - at);
        gen(chunk.data(), at, n);
        if (sf_writef_float(f, chunk.data(), n) != n) {
            // The message is fetched before sf_close, which ends the handle's life.
            const std::string error = sf_strerror(f);
            sf_close(f);
            throw std::runtime_error("cannot write " + partial + ": " + error);
        }
        at += n;
    }
    sf_close(f);
    std::filesystem::rename(partial, path);
}

// Ten hours of a tone at 320 kbit/s (1.44 GB), as an audiobook or a DJ mix
// is long: ten minutes from lame, whose frames after its Info frame are
// repeated 60 times, with the Info frame's frame and byte counts made the
// whole file's (lame itself would take ten minutes for it).
void writeTenHourMp3(const std::string& path)
{
    if (std::filesystem::exists(path))
        return;
    const std::string part = path + ".10min.mp3";
    const std::string command = "sox -V1 -n -r 44100 -c 2 -b 16 -t wav - synth 600 sine 440 vol 0.3 | lame --quiet -b 320 - '"
        + part + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("cannot make " + part + " with sox and lame");
    std::string bytes;
    {
        std::ifstream in(part, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(part);
    const size_t tag = bytes.find("Info");
    // The Info frame: MPEG-1 layer III at 320 kbit/s, 44.1 kHz, unpadded.
    const size_t frameBytes = 144 * 320000 / 44100;
    // In an MPEG-1 stereo frame the tag lies at byte 36, after the header and side information. A
    // match beyond 64 would be chance bytes in the audio. frameBytes comes to 1044.
    if (tag == std::string::npos || tag > 64 || bytes.size() < 2 * frameBytes)
        throw std::runtime_error("no Info frame first in " + part);
    const std::string info = bytes.substr(0, frameBytes);
    const std::string audio = bytes.substr(frameBytes);
    constexpr int kRepeats = 60;
    const auto be32 = [](const std::string& b, size_t at) {
        // The casts to uint8_t stop a negative char from spreading its sign into the higher bytes.
        return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8
            | uint8_t(b[at + 3]);
    };
    const auto putBe32 = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + size_t(i)] = char(v >> (24 - 8 * i));
    };
    std::string header = info;
    // The two low flag bits say that the frame and byte counts are present. Only with both set do
    // they lie at offsets 8 and 12, where they are rewritten.
    if ((be32(header, tag + 4) & 3) != 3)
        throw std::runtime_error("the Info frame of " + part + " tells no frame and byte counts");
    putBe32(header, tag + 8, (be32(header, tag + 8)) * kRepeats);
    // About 1.44 billion bytes, which fits the 32-bit field. The Info frame is counted once, the
    // audio 60 times.
    putBe32(header, tag + 12, uint32_t(info.size() + audio.size() * kRepeats));
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(header.data(), std::streamsize(header.size()));
        // Writes the same ten minutes repeatedly, so the whole file is never held in memory.
        for (int i = 0; i < kRepeats; ++i)
            out.write(audio.data(), std::streamsize(audio.size()));
        if (!out)
            throw std::runtime_error("cannot write " + partial);
    }
    std::filesystem::rename(partial, path);
}

// Expects 44.1 kHz stereo: two samples are taken per frame, and write() is left at its default
// rate and channels.
void decodeToWav(const std::string& from, const std::string& to)
{
    if (std::filesystem::exists(to))
        return;
    std::unique_ptr<Decoder> d = openDecoder(from);
    std::vector<float> all, chunk(4096 * 2);
    for (;;) {
        const Decoder::ReadResult r = d->read(chunk.data(), 4096);
        // Appended before the status is looked at, since the last read may still bring frames.
        all.insert(all.end(), chunk.begin(), chunk.begin() + r.frames * 2);
        if (r.status != Decoder::Status::Ok)
            break;
    }
    const int64_t frames = int64_t(all.size() / 2);
    write(to, SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, frames, [&](float* out, int64_t first, int64_t n) {
        std::copy_n(all.begin() + first * 2, n * 2, out);
    });
}

} // namespace

Fixtures::Fixtures(const std::string& dir, bool big)
{
    std::filesystem::create_directories(dir);
    const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    const int wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    music60Mp3 = dir + "/music-60s.mp3";
    music60Wav = dir + "/music-60s.wav";
    toneMp3A = dir + "/tone-5min-a-ramp.mp3";
    toneMp3B = dir + "/tone-5min-b-ramp.mp3";
    toneWavA = dir + "/tone-5min-a-ramp.wav";
    toneWavB = dir + "/tone-5min-b-ramp.wav";
    toneWav48Mono = dir + "/tone-5min-48k-mono-ramp.wav";
    tenHourMp3 = dir + "/tone-10h-320k.mp3";
    bigWav = dir + "/tone-2gb.wav";
    const int64_t fiveMinutes = int64_t(kRate) * 300;

    std::vector<std::thread> jobs;
    std::vector<std::exception_ptr> errors(9);
    auto job = [&](int i, std::function<void()> f) {
        jobs.emplace_back([&errors, i, f] {
            try {
                f();
            } catch (...) {
                errors[size_t(i)] = std::current_exception();
            }
        });
    };
    job(0, [&] {
        write(music60Mp3, mp3, true, int64_t(kRate) * 60, Music());
        decodeToWav(music60Mp3, music60Wav);
    });
    job(1, [&] { write(toneMp3A, mp3, true, fiveMinutes, tone(440, 0.5)); });
    job(2, [&] { write(toneMp3B, mp3, true, fiveMinutes, tone(660, 0.5)); });
    job(3, [&] { write(toneWavA, wav, false, fiveMinutes, tone(550, 0.5)); });
    job(4, [&] { write(toneWavB, wav, false, fiveMinutes, tone(770, 0.5)); });
    job(7, [&] { write(toneWav48Mono, wav, false, 48000LL * 300, tone(880, 0.5, 48000, 1), 48000, 1); });
    silenceWav = dir + "/silence-5min-48k-mono.wav";
    countingWav = dir + "/counting-60s-48k.wav";
    job(8, [&] {
        write(silenceWav, wav, false, 48000LL * 300, tone(0, 0, 48000, 1), 48000, 1);
        write(countingWav, wav, false, 48000LL * 60, [](float* out, int64_t first, int64_t frames) {
            for (int64_t i = 0; i < frames; ++i)
                out[2 * i] = out[2 * i + 1] = float(countOf(first + i)) / 32768.0f;
        }, 48000, 2);
        struct Format {
            int rate, channels;
        };
        static constexpr Format kFormats[] = {{44100, 2}, {48000, 1}, {96000, 2}, {22050, 1}, {32000, 2}, {88200, 1}};
        for (size_t i = 0; i < 2 * std::size(kFormats); ++i) {
            const Format f = kFormats[i % std::size(kFormats)];
            mixedFormats.push_back(dir + "/mixed-2s-" + std::to_string(i) + ".wav");
            write(mixedFormats.back(), wav, false, 2LL * f.rate, tone(400.0 + 50.0 * double(i), 0.5, f.rate, f.channels),
                  f.rate, f.channels);
        }
    });
    if (big) {
        job(5, [&] { writeTenHourMp3(tenHourMp3); });
        // 2 GB of 16-bit stereo frames and a 44-byte header.
        job(6, [&] { write(bigWav, wav, false, (int64_t(2) << 30) / 4, tone(330, 0.3)); });
    }
    for (auto& j : jobs)
        j.join();
    for (auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

}
