/*
 * Adding, shuffling and stepping work on the fixed arrays of the state passed in, with TrackCount
 * bounding the slots in use. An add in random order reshuffles everything, so an unchanged
 * CurrentIndex may then mean another entry.
 */
#include "playlist/PlayerState.h"
#include "playlist/Random.h"

TPlayerState PlayerState;

void BuildPlayOrder(TPlayerState& state)
{
    std::array<int32_t, MaxTracks> pool;
    const int32_t count = state.TrackCount;
    for (int32_t i = 0; i < count; ++i)
        pool[i] = i;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t remaining = count - i;
        const int32_t k = Random(remaining);
        state.PlayOrder[i] = pool[k];
        // Closes the gap at k so the numbers still unused stay in front: from 0, 1, 2, drawing k =
        // 0 leaves 1, 2 for the next draw.
        for (int32_t j = k; j + 1 < remaining; ++j)
            pool[j] = pool[j + 1];
    }
}

void BuildPlayOrder()
{
    BuildPlayOrder(PlayerState);
}

bool playlistFull(const TPlayerState& state)
{
    return state.TrackCount >= MaxTracks;
}

bool addTrack(TPlayerState& state, const QString& path)
{
    if (playlistFull(state))
        return false;
    state.TrackPaths[state.TrackCount] = path;
    ++state.TrackCount;
    if (state.RandomOrder)
        BuildPlayOrder(state);
    return true;
}

void advanceIndex(TPlayerState& state)
{
    if (state.RepeatTrack && state.CurrentIndex != -1)
        return;
    ++state.CurrentIndex;
    // With three entries, 2 steps to 3 and wraps to 0.
    if (state.CurrentIndex == state.TrackCount)
        state.CurrentIndex = 0;
}

QString currentTrackPath(const TPlayerState& state)
{
    const int32_t index = state.CurrentIndex;
    return state.RandomOrder ? state.TrackPaths[state.PlayOrder[index]] : state.TrackPaths[index];
}

QString fileNamePart(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}
