// What opening and decoding a file costs. Opening runs on the UI thread (an
// MP3 is scanned whole for its exact length), so its time is what a user
// waits for at every change of entry; decoding runs on the device's thread.

#include "platform/media/decode/DecoderFactory.h"
#include "tests/support/AudioFixtures.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Files {
    fixtures::TempDir dir;
    std::string mp3;   // 3 minutes, 44.1 kHz stereo, VBR
    std::string wav;   // 3 minutes, 44.1 kHz stereo, 16-bit
    Files()
    {
        const fixtures::Tone tone{.sampleRate = 44100, .channels = 2, .frames = int64_t(44100) * 180};
        mp3 = fixtures::writeMp3(dir.path("long.mp3"), tone, true);
        wav = fixtures::writeWav(dir.path("long.wav"), tone);
    }
};

const Files& files()
{
    static const Files f;
    return f;
}

void openFile(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        std::unique_ptr<Decoder> d = openDecoder(path);
        benchmark::DoNotOptimize(d->lengthFrames());
    }
}

void decodeFile(benchmark::State& state, const std::string& path)
{
    std::vector<float> buffer(4096 * 2);
    int64_t frames = 0;
    for (auto _ : state) {
        std::unique_ptr<Decoder> d = openDecoder(path);
        for (;;) {
            const Decoder::ReadResult r = d->read(buffer.data(), 4096);
            frames += r.frames;
            if (r.status != Decoder::Status::Ok)
                break;
        }
    }
    // Seconds of audio decoded per second of CPU.
    state.counters["x realtime"] = benchmark::Counter(double(frames) / 44100, benchmark::Counter::kIsRate);
}

void BM_OpenMp3ThreeMinutes(benchmark::State& s) { openFile(s, files().mp3); }
void BM_OpenWavThreeMinutes(benchmark::State& s) { openFile(s, files().wav); }
void BM_DecodeMp3ThreeMinutes(benchmark::State& s) { decodeFile(s, files().mp3); }
void BM_DecodeWavThreeMinutes(benchmark::State& s) { decodeFile(s, files().wav); }

BENCHMARK(BM_OpenMp3ThreeMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWavThreeMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMp3ThreeMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWavThreeMinutes)->Unit(benchmark::kMillisecond);

}
