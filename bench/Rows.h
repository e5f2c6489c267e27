#pragma once
// The benchmark's rows, grouped by the instrument they share.

#include "bench/Fixtures.h"
#include "bench/Report.h"

#include <string>
#include <vector>

namespace bench {

struct Context {
    std::string plejer;      // the real program
    std::string reference;   // the reference window program
    std::string plain;       // the same in Qt's default style and font
    const Fixtures* files = nullptr;
    int runs = 5;
    Report* report = nullptr;
};

// CPU of playing, paused and stopped, against mpg123 -o pulse, paplay, the
// idle server and libmpg123 decoding alone.
void costRows(const Context& c);
// Click to silence and click to sound, for Stop, Pause, resume, Play, Next.
void responsivenessRows(const Context& c);
// Peak RSS against the reference program.
void memoryRows(const Context& c);
// Exec to window shown and activated, against the reference program.
void startupRows(const Context& c);
// Opening a 10-hour MP3 and a 2 GB WAV: time to sound, exact length, UI stall.
void openRows(const Context& c);
// A sound server that hangs: the window's longest stall, and Izadji.
void hangRows(const Context& c);
// The silence between entries at a natural end, in-process with the real output.
void trackChangeRows(const Context& c);
// On PipeWire with the native output: click to sound and silence, the track
// changes (one of them changing the format), and the playing cost against
// pw-play; for each block size of pipewireBlocks().
void pipewireResponsivenessRows(const Context& c);
void pipewireTrackChangeRows(const Context& c);
void pipewireCostRows(const Context& c);
// The graph's block sizes the PipeWire rows measure, in frames at 48 kHz: the
// one the player asks for (its rows carry the targets) and 2048, pw-play's;
// PLEJER_BENCH_PW_BLOCKS=512,1024,2048 chooses others.
std::vector<int> pipewireBlocks();
// "PipeWire: " for the player's own block size, "PipeWire, 2048-frame blocks: "
// for another.
std::string pipewirePrefix(int block);
// True for the block size the player asks for.
bool playersOwnBlock(int block);

}
