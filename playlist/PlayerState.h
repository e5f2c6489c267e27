#pragma once
// The playlist and playback state that every handler of the window shares,
// and the playlist's rules: adding a path, the shuffled order, the step from
// one position of the sequence to the next, and the file name a list shows.
// No window code: the handlers in app/ call these and keep the controls.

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

// The record of the window's unit: it lives for the whole process, is
// initialised before the window exists and is read and written directly.
extern TPlayerState PlayerState;

// Rewrites the first TrackCount slots of PlayOrder with a uniformly chosen
// permutation of 0..TrackCount-1 (selection without replacement); draws
// TrackCount numbers from the generator of Random.h.
void BuildPlayOrder(TPlayerState& state);
// The same on the unit's PlayerState.
void BuildPlayOrder();

// True when every slot is taken and no further path may be added.
bool playlistFull(const TPlayerState& state);

// Stores the path in the next free slot and counts it; in random order the
// order is rebuilt so that the new entry takes part. CurrentIndex is not
// touched. A full playlist takes nothing: then false, and nothing changes.
bool addTrack(TPlayerState& state, const QString& path);

// Moves CurrentIndex on by one position, wrapping to 0 after the last, unless
// the repeat option keeps it on an entry already chosen. Nothing chosen yet
// (-1) always moves to 0. Needs at least one entry.
void advanceIndex(TPlayerState& state);

// The path of the entry at CurrentIndex in the sequence now in force:
// through PlayOrder in random order, in the order of adding otherwise.
// CurrentIndex must be a position (not -1).
QString currentTrackPath(const TPlayerState& state);

// The file-name part of a path: the text after the last '/', or the whole
// path when it has none.
QString fileNamePart(const QString& path);
