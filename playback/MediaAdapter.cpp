/*
 * Turns the shared PlayerState's current position into a path; CurrentIndex must not be -1 here.
 */
#include "playback/MediaAdapter.h"
#include "playlist/PlayerState.h"

QString currentTrackPath()
{
    const int32_t index = PlayerState.CurrentIndex;
    return PlayerState.RandomOrder ? PlayerState.TrackPaths[PlayerState.PlayOrder[index]]
                                   : PlayerState.TrackPaths[index];
}
