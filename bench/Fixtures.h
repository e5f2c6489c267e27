#pragma once
// The benchmark's audio files, written through libsndfile once into a cache
// folder and reused by later runs.

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Fixtures {
    // The tones rise linearly from silence over their first 20 ms, so that a
    // recording shows whether the start of an entry reached the sink whole.
    static constexpr int kOnsetRampMs = 20;

    // Makes whatever is missing in `cacheDir`. The big files (a 10-hour
    // MP3, a 2 GB WAV) only when `big`.
    Fixtures(const std::string& cacheDir, bool big);

    std::string music60Mp3;   // 60 s, VBR, 44.1 kHz stereo, several voices, changing notes, noise
    std::string music60Wav;   // the same decoded, 16-bit (for paplay)
    std::string toneMp3A;     // 5 min, VBR, 44.1 kHz stereo: 440 Hz
    std::string toneMp3B;     // 5 min, VBR: 660 Hz
    std::string toneWavA;     // 5 min, 16-bit 44.1 kHz stereo: 550 Hz
    std::string toneWavB;     // 5 min, 16-bit: 770 Hz
    std::string toneWav48Mono;  // 5 min, 16-bit 48 kHz mono: 880 Hz (another format)
    std::string silenceWav;   // 5 min, 16-bit 48 kHz mono, all zeros (another client's stream)
    // 60 s, 16-bit 48 kHz stereo (the graph's format, so that no resampler
    // stands between file and sink): both channels count frames, frame n
    // holding countOf(n) / 32768, never 0, so that a recording shows every
    // frame lost or played twice.
    std::string countingWav;
    static constexpr int kCountPeriod = 16383;
    static int countOf(int64_t frame) { return 1 + int(frame % kCountPeriod); }
    // 2 s tones, each of another rate or channel count than the one before
    // (44.1 kHz stereo, 48 kHz mono, 96 kHz stereo, 22.05 kHz mono, ...).
    std::vector<std::string> mixedFormats;
    std::string tenHourMp3;   // 10 hours, 320 kbit/s CBR, a tone
    std::string bigWav;       // 2 GB, 16-bit 44.1 kHz stereo tone
};

}
