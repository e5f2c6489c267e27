// The player moving on by itself: the completion notification, the poll, and
// the play options as the end of an entry meets them. Null output, real time.

#include "playlist/Random.h"
#include "tests/support/Clicks.h"
#include "tests/support/FormHarness.h"
#include "tests/support/QtTestApp.h"

#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <set>

using testing_support::FormHarness;
using testing_support::press;
using testing_support::pump;
using testing_support::waitFor;
using M = TMediaPlayer;

namespace {

// Records the entry whose file the media component has open each time a new
// entry starts, by watching the outputs that it opens.
std::vector<int> playedEntries(FormHarness& h, size_t count, int timeoutMs = 6000)
{
    std::vector<int> played;
    int seenOpens = -1;
    waitFor([&] {
        if (h.form->MediaPlayer1->Mode() == M::mpPlaying && h.form->MediaPlayer1->waitForOutput(std::chrono::milliseconds(0))
            && h.output->opened != seenOpens) {
            seenOpens = h.output->opened;
            played.push_back(h.openEntry());
        }
        return played.size() >= count;
    }, timeoutMs);
    return played;
}

TEST(EndDetection, PlaysOnByItselfAndWraps)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->Button3);
    EXPECT_EQ(playedEntries(h, 5), (std::vector<int>{0, 1, 2, 0, 1}));
    EXPECT_TRUE(h.errors.empty());
}

TEST(EndDetection, StopDoesNotAdvanceAlthoughItsNotificationComes)
{
    FormHarness h;
    h.addTones(3, 22050);
    // Each notification: how its command ended, and the mode it finds.
    std::vector<std::pair<M::TMPNotifyValues, M::TMPModes>> notes;
    h.form->MediaPlayer1->OnNotify = [&](TObject* s) {
        notes.emplace_back(h.form->MediaPlayer1->NotifyValue(), h.form->MediaPlayer1->Mode());
        h.form->NotifyProc(s);
    };
    press(h.form->Button3);
    pump(50);
    notes.clear();
    press(h.form->Button5);
    pump(700);
    // The Stop's own notification came (the play's aborted one aside), and it
    // found the device stopped: only UserStopped keeps it from counting as an end.
    EXPECT_EQ(std::count(notes.begin(), notes.end(), std::pair{M::nvSuccessful, M::mpStopped}), 1);
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpStopped);
    EXPECT_EQ(h.output->opened, 1);
}

// Both detectors see one end: whichever runs first moves on, the other then
// finds the next entry playing.
TEST(EndDetection, BothDetectorsOnOneEndAdvanceByOne)
{
    for (bool pollFirst : {true, false}) {
        SCOPED_TRACE(pollFirst ? "poll first" : "notification first");
        FormHarness h;
        h.addTones(3);
        bool sawEnd = false;
        h.form->MediaPlayer1->OnNotify = [&](TObject* s) {
            const bool ended = h.form->MediaPlayer1->Mode() == M::mpStopped && !PlayerState.UserStopped;
            if (ended && !sawEnd) {
                sawEnd = true;
                EXPECT_EQ(h.form->MediaPlayer1->Position(), h.form->MediaPlayer1->Length());
                if (pollFirst) {
                    h.form->Timer1Timer(h.form->Timer1);
                    h.form->NotifyProc(s);
                } else {
                    h.form->NotifyProc(s);
                    h.form->Timer1Timer(h.form->Timer1);
                }
                EXPECT_EQ(PlayerState.CurrentIndex, 1);
                return;
            }
            h.form->NotifyProc(s);
        };
        press(h.form->Button3);
        ASSERT_TRUE(waitFor([&] { return sawEnd; }));
        EXPECT_EQ(PlayerState.CurrentIndex, 1);
        EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    }
}

TEST(EndDetection, ThePollAloneMovesOn)
{
    FormHarness h;
    h.addTones(3);
    h.form->MediaPlayer1->OnNotify = nullptr;
    press(h.form->Button3);
    ASSERT_TRUE(waitFor([&] { return h.form->MediaPlayer1->Mode() == M::mpStopped; }));
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    h.form->Timer1Timer(h.form->Timer1);
    EXPECT_EQ(PlayerState.CurrentIndex, 1);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    // While playing, the poll finds the position below the length.
    h.form->Timer1Timer(h.form->Timer1);
    EXPECT_EQ(PlayerState.CurrentIndex, 1);
}

// Until the component has taken the end of the play, it is playing, and the
// position stays below the length even when every frame has sounded: a poll
// then must not take the entry for ended. Once the end is taken, it does.
TEST(EndDetection, ThePositionStaysBelowTheLengthUntilThePlayHasEnded)
{
    FormHarness h;
    h.addTones(2);
    h.output->stall = true;
    press(h.form->Button3);
    h.form->Timer1->setEnabled(false);   // the test is the poll
    ASSERT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    const int drained = h.output->drained;
    h.output->finish = true;
    h.output->stall = false;
    // Not pumping events: the output's report of its end waits in the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h.output->drained == drained && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    h.output->stall = true;
    ASSERT_GT(h.output->drained, drained) << "the output did not play out";
    ASSERT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    EXPECT_LT(h.form->MediaPlayer1->Position(), h.form->MediaPlayer1->Length());
    h.form->Timer1Timer(h.form->Timer1);
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    // The end taken, the poll sees the position at the length.
    h.form->MediaPlayer1->OnNotify = nullptr;
    ASSERT_TRUE(waitFor([&] { return h.form->MediaPlayer1->Mode() == M::mpStopped; }));
    EXPECT_EQ(h.form->MediaPlayer1->Position(), h.form->MediaPlayer1->Length());
    h.form->Timer1Timer(h.form->Timer1);
    EXPECT_EQ(PlayerState.CurrentIndex, 1);
}

TEST(EndDetection, PauseTwiceThenTheNotificationAloneCatchesTheEnd)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->Button3);
    pump(30);
    press(h.form->Button4);
    press(h.form->Button4);
    ASSERT_FALSE(h.form->Timer1->enabled());
    ASSERT_TRUE(waitFor([&] { return PlayerState.CurrentIndex == 1; }));
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
}

// The error shows once and the player waits for the user; a Next from the
// user starts the automatic advance again. Also for a file that opens as
// audio but of which nothing decodes: it must not count as an entry that
// played to its end, or a playlist of such files would cycle for ever in
// silence.
TEST(EndDetection, AFileThatCannotBeOpenedStopsTheAdvance)
{
    const std::pair<const char*, std::string (*)(const fixtures::TempDir&)> kBroken[] = {
        {"a header alone", [](const fixtures::TempDir& d) { return fixtures::writeBytes(d.path("broken.wav"), "RIFF...."); }},
        {"garbled audio",
         [](const fixtures::TempDir& d) { return fixtures::writeFlacWithGarbledAudio(d.path("broken.flac"), {.frames = 4410}); }},
    };
    for (const auto& [what, write] : kBroken) {
        SCOPED_TRACE(what);
        FormHarness h;
        h.addTones(1);
        h.add(write(h.dir));
        h.add(fixtures::writeWav(h.dir.path("last.wav"), {.frames = 4410}));
        press(h.form->Button3);
        ASSERT_TRUE(waitFor([&] { return !h.errors.empty(); })) << "opened " << h.output->opened << " times";
        pump(400);
        EXPECT_EQ(h.errors.size(), 1u);
        EXPECT_NE(h.errors.front().find(fileNamePart(PlayerState.TrackPaths[1]).toStdString()), std::string::npos)
            << h.errors.front();
        EXPECT_EQ(PlayerState.CurrentIndex, 1);
        EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpNotReady);

        press(h.form->Button6);
        ASSERT_EQ(PlayerState.CurrentIndex, 2);
        EXPECT_TRUE(waitFor([&] { return PlayerState.CurrentIndex == 0; }));
        EXPECT_EQ(h.errors.size(), 1u);
    }
}

TEST(EndDetection, RepeatReplaysTheEntryThatEnded)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->CheckBox2);
    ASSERT_TRUE(PlayerState.RepeatTrack);
    press(h.form->Button3);
    EXPECT_EQ(playedEntries(h, 3), (std::vector<int>{0, 0, 0}));
}

// Toggling repeat while an entry plays changes nothing until the next Next.
TEST(EndDetection, TogglingRepeatWaitsForTheNextNext)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->Button3);
    pump(20);
    press(h.form->CheckBox2);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    std::vector<int> played = playedEntries(h, 2);
    EXPECT_EQ(played, (std::vector<int>{0, 0}));
    press(h.form->CheckBox2);
    played = playedEntries(h, 2);
    EXPECT_EQ(played, (std::vector<int>{0, 1}));
}

TEST(EndDetection, RandomOrderPlaysEachEntryOncePerRound)
{
    FormHarness h;
    RandSeed(7);
    h.addTones(3);
    press(h.form->CheckBox1);
    ASSERT_TRUE(PlayerState.RandomOrder);
    const std::vector<int> order(PlayerState.PlayOrder.begin(), PlayerState.PlayOrder.begin() + 3);
    ASSERT_NE(order, (std::vector<int>{0, 1, 2})) << "this seed must shuffle the entries";
    press(h.form->Button3);
    const std::vector<int> played = playedEntries(h, 6, 8000);
    ASSERT_EQ(played.size(), 6u);
    EXPECT_EQ(std::vector<int>(played.begin(), played.begin() + 3), order);
    EXPECT_EQ(std::vector<int>(played.begin() + 3, played.end()), order);
    EXPECT_EQ(std::set<int>(played.begin(), played.end()).size(), 3u);
}

TEST(EndDetection, RandomOptionOffAndOnRebuildsWithoutDisturbingThePlay)
{
    FormHarness h;
    h.addTones(6, 22050);
    press(h.form->CheckBox1);
    press(h.form->Button3);
    pump(40);
    const QString playing = h.form->MediaPlayer1->FileName();
    const int64_t at = h.form->MediaPlayer1->Position();
    std::set<std::vector<int>> orders;
    for (int i = 0; i < 6; ++i) {
        press(h.form->CheckBox1);
        press(h.form->CheckBox1);
        orders.insert(std::vector<int>(PlayerState.PlayOrder.begin(), PlayerState.PlayOrder.begin() + 6));
    }
    EXPECT_GT(orders.size(), 1u);
    EXPECT_EQ(h.form->MediaPlayer1->FileName(), playing);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    EXPECT_GE(h.form->MediaPlayer1->Position(), at);
    EXPECT_EQ(h.output->opened, 1);
}

TEST(EndDetection, RandomOptionOnWithAnEmptyPlaylist)
{
    FormHarness h;
    PlayerState.PlayOrder.fill(5);
    press(h.form->CheckBox1);
    EXPECT_TRUE(PlayerState.RandomOrder);
    EXPECT_TRUE(h.errors.empty());
    EXPECT_TRUE(std::all_of(PlayerState.PlayOrder.begin(), PlayerState.PlayOrder.end(), [](int v) { return v == 5; }));
}

}
