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
// On PipeWire, the graph's block size left to the clients: click and MPRIS
// command to sound and silence for the native output, pipewire-pulse and the
// native output beside another client at 2048 frames; the track changes (one
// of them changing the format); the playing cost against pw-play, the window
// active and not; frames lost or repeated across block-size switches; the
// longest real-time callback while every entry changes the format.
void pipewireResponsivenessRows(const Context& c);
void pipewireTrackChangeRows(const Context& c);
void pipewireCostRows(const Context& c);
void pipewireSwitchRows(const Context& c);
void pipewireCallbackRows(const Context& c);

}
