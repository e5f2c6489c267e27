#pragma once
// The playlist and playback state that every handler of the window shares.
// Plain data of the window's unit: it lives for the whole process, is
// initialised before the window exists and is read and written directly.

#include <QString>
#include <array>
#include <cstdint>

constexpr int MaxTracks = 100;

struct TPlayerState {
    int32_t TrackCount = 0;      // entries in the playlist; the slot the next add takes
    bool RandomOrder = false;    // mirrors CheckBox1
    bool RepeatTrack = false;    // mirrors CheckBox2
    int32_t CurrentIndex = -1;   // entry number, or index into PlayOrder in random order; -1 until the first Next
    bool UserStopped = false;    // from a Stop until the next Play
    std::array<QString, MaxTracks> TrackPaths{};   // full path of entry i, i < TrackCount
    std::array<int32_t, MaxTracks> PlayOrder{};    // permutation of 0..TrackCount-1 while RandomOrder
};

extern TPlayerState PlayerState;

// Rewrites the first TrackCount slots of PlayOrder with a uniformly chosen
// permutation of 0..TrackCount-1 (selection without replacement).
void BuildPlayOrder();

// The file-name part of a path: the text after the last '/', or the whole
// path when it has none.
QString fileNamePart(const QString& path);
