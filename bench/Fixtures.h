#pragma once
// The benchmark's audio files, written through libsndfile once into a cache
// folder and reused by later runs.

#include <string>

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
    std::string tenHourMp3;   // 10 hours, 320 kbit/s CBR, a tone
    std::string bigWav;       // 2 GB, 16-bit 44.1 kHz stereo tone
};

}
