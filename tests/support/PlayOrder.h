#pragma once
// The shuffled order as the tests read it.

#include "playlist/PlayerState.h"

#include <algorithm>
#include <vector>

namespace testing_support {

// The first `count` slots of PlayOrder.
inline std::vector<int> playOrder(int count, const TPlayerState& state = PlayerState)
{
    return std::vector<int>(state.PlayOrder.begin(), state.PlayOrder.begin() + count);
}

// The slots of PlayOrder that the entries use.
inline std::vector<int> playOrder(const TPlayerState& state = PlayerState)
{
    return playOrder(state.TrackCount, state);
}

// True when the order holds each of 0 .. size-1 exactly once.
inline bool isPermutation(std::vector<int> order)
{
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] != int(i))
            return false;
    return true;
}

}
