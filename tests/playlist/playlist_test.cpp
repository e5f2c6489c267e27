// The playlist's rules: the file name a list shows, adding a path, the step
// to the next position, the entry a position names, and the shuffle.

#include "playlist/PlayerState.h"
#include "playlist/Random.h"
#include "tests/support/PlayOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

namespace {

using testing_support::isPermutation;
using testing_support::playOrder;

TEST(FileNamePart, IsTheTextAfterTheLastSlash)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/music/song.mp3", "song.mp3"},
        {"/music/my song.live.2024.mp3", "my song.live.2024.mp3"},
        {"/music/back\\slash:colon.wav", "back\\slash:colon.wav"},
        {"/glazba/pjesma čćžšđ.mp3", "pjesma čćžšđ.mp3"},
        {"bare.wav", "bare.wav"},
        {"/music/", ""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(fileNamePart(QString::fromUtf8(path)), QString::fromUtf8(name)) << path;
}

TEST(BuildPlayOrder, GivesAPermutationOfTheEntries)
{
    RandSeed(1);
    for (int count : {1, 2, 3, 7, MaxTracks}) {
        PlayerState = TPlayerState{};
        PlayerState.TrackCount = count;
        BuildPlayOrder();
        EXPECT_TRUE(isPermutation(playOrder())) << count;
    }
    PlayerState = TPlayerState{};
    PlayerState.PlayOrder.fill(9);
    BuildPlayOrder();   // no entries: nothing is written
    EXPECT_TRUE(std::all_of(PlayerState.PlayOrder.begin(), PlayerState.PlayOrder.end(), [](int v) { return v == 9; }));
    PlayerState = TPlayerState{};
}

// Over many rebuilds every order comes up about equally often: a chi-square
// test at the 0.1 % level, so a fair shuffle fails it once in a thousand seeds
// and this fixed seed passes it for good.
TEST(BuildPlayOrder, DrawsEveryOrderEquallyOften)
{
    const std::pair<int, double> cases[] = {{2, 10.83}, {3, 20.52}};   // critical values, 1 and 5 degrees
    RandSeed(20261222);
    for (const auto& [count, critical] : cases) {
        const int rounds = 6000;
        std::map<std::vector<int>, int> seen;
        PlayerState = TPlayerState{};
        PlayerState.TrackCount = count;
        for (int i = 0; i < rounds; ++i) {
            BuildPlayOrder();
            ++seen[playOrder()];
        }
        const int orders = count == 2 ? 2 : 6;
        ASSERT_EQ(int(seen.size()), orders) << count;
        const double expected = double(rounds) / orders;
        double chi2 = 0;
        for (const auto& [order, n] : seen)
            chi2 += (n - expected) * (n - expected) / expected;
        EXPECT_LT(chi2, critical) << count << " entries";
    }
    PlayerState = TPlayerState{};
}

TEST(AddTrack, StoresCountsAndReshufflesInRandomOrder)
{
    const struct {
        bool random;
        int before;
    } cases[] = {{false, 0}, {false, 5}, {true, 0}, {true, 5}, {true, 99}};
    RandSeed(7);
    for (const auto& c : cases) {
        TPlayerState s;
        for (int i = 0; i < c.before; ++i)
            addTrack(s, QString("/m/%1.mp3").arg(i));
        s.RandomOrder = c.random;
        s.CurrentIndex = c.before - 1;
        s.PlayOrder.fill(-1);
        EXPECT_TRUE(addTrack(s, "/m/new.wav"));
        EXPECT_EQ(s.TrackCount, c.before + 1) << c.before;
        EXPECT_EQ(s.TrackPaths[c.before], "/m/new.wav") << c.before;
        EXPECT_EQ(s.CurrentIndex, c.before - 1) << "adding moves no position";
        if (c.random)
            EXPECT_TRUE(isPermutation(playOrder(s))) << c.before;
        else
            EXPECT_EQ(s.PlayOrder[0], -1) << "the order is left alone in linear order";
    }
}

// The playlist holds 100 entries, the number its full-playlist message names:
// the hundredth add is taken, the next is refused.
TEST(AddTrack, TheHundredthEntryFillsThePlaylist)
{
    TPlayerState s;
    for (int i = 0; i < 99; ++i)
        addTrack(s, QString("/m/%1.mp3").arg(i));
    EXPECT_FALSE(playlistFull(s));
    EXPECT_TRUE(addTrack(s, "/m/last.mp3"));
    EXPECT_TRUE(playlistFull(s));
    EXPECT_EQ(s.TrackCount, 100);
    EXPECT_EQ(s.TrackPaths[99], "/m/last.mp3");
    // Full: the next path is refused and nothing moves, in random order too.
    s.RandomOrder = true;
    BuildPlayOrder(s);
    const TPlayerState before = s;
    EXPECT_FALSE(addTrack(s, "/m/one too many.mp3"));
    EXPECT_EQ(s.TrackCount, 100);
    EXPECT_EQ(s.TrackPaths, before.TrackPaths);
    EXPECT_EQ(s.PlayOrder, before.PlayOrder);
}

TEST(AdvanceIndex, MovesOnWrapsAndRepeats)
{
    const struct {
        int count;
        int from;
        bool repeat;
        int to;
    } cases[] = {
        {3, -1, false, 0}, {3, 0, false, 1}, {3, 1, false, 2}, {3, 2, false, 0},
        {1, -1, false, 0}, {1, 0, false, 0},
        {3, -1, true, 0},   // nothing chosen yet: repeat still starts at 0
        {3, 1, true, 1}, {3, 2, true, 2}, {1, 0, true, 0},
        {100, 99, false, 0},
    };
    for (const auto& c : cases) {
        TPlayerState s;
        s.TrackCount = c.count;
        s.CurrentIndex = c.from;
        s.RepeatTrack = c.repeat;
        advanceIndex(s);
        EXPECT_EQ(s.CurrentIndex, c.to) << c.count << " entries, from " << c.from << (c.repeat ? ", repeating" : "");
    }
}

TEST(CurrentTrackPath, FollowsThePlayOrderInRandomOrderOnly)
{
    TPlayerState s;
    for (const char* p : {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"})
        addTrack(s, p);
    s.PlayOrder = {2, 0, 1};
    const struct {
        bool random;
        int index;
        const char* path;
    } cases[] = {
        {false, 0, "/m/a.mp3"}, {false, 2, "/m/c.mp3"},
        {true, 0, "/m/c.mp3"}, {true, 1, "/m/a.mp3"}, {true, 2, "/m/b.mp3"},
    };
    for (const auto& c : cases) {
        s.RandomOrder = c.random;
        s.CurrentIndex = c.index;
        EXPECT_EQ(currentTrackPath(s), c.path) << c.index << (c.random ? " in random order" : "");
    }
}

}
