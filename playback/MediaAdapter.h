#pragma once
// What the commands ask of the playlist to reach the media component.

#include <QString>

// The path of the entry at CurrentIndex in the sequence now in force:
// through PlayOrder in random order, in the order of adding otherwise.
QString currentTrackPath();
