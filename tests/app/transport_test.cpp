// Play, Pause, Stop and Next as the user presses them, on the null output.

#include "tests/support/Clicks.h"
#include "tests/support/FormHarness.h"
#include "tests/support/QtTestApp.h"

#include <QTest>
#include <gtest/gtest.h>

using testing_support::FormHarness;
using testing_support::press;
using testing_support::pump;
using testing_support::waitFor;
using M = TMediaPlayer;

namespace {

// With CurrentIndex at -1 there is nothing to resume, so Play itself picks position 0, opens it
// and starts the timer.
TEST(Transport, FirstPlayChoosesEntryZeroAndPlays)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->Button3);
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    EXPECT_EQ(h.openEntry(), 0);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    EXPECT_TRUE(h.form->Timer1->enabled());
    EXPECT_FALSE(PlayerState.UserStopped);
    EXPECT_TRUE(h.errors.empty());
}

// A window just made is about to be used: its player's output hears so
// (platform/widgets/UserPresence.h tests the rest of the rule).
TEST(Transport, TheOutputHearsThatTheUserIsAtTheWindow)
{
    FormHarness h;
    h.addTones(1);
    press(h.form->Button3);
    ASSERT_TRUE(h.form->MediaPlayer1->waitForOutput());
    EXPECT_EQ(h.output->interactive, 1);
}

// With the user at the window, the first entry added readies the output
// for the first Play; an empty playlist asks nothing of it.
TEST(Transport, AnEntryAddedWhileTheUserIsThereReadiesTheOutput)
{
    FormHarness h;
    ASSERT_TRUE(h.form->MediaPlayer1->waitForOutput());
    EXPECT_EQ(h.output->prepares, 0);
    h.addTones(1);
    ASSERT_TRUE(h.form->MediaPlayer1->waitForOutput());
    EXPECT_EQ(h.output->prepares, 1);
}

TEST(Transport, FirstPlayInRandomOrderOpensPlayOrderZero)
{
    FormHarness h;
    h.addTones(3);
    PlayerState.RandomOrder = true;
    // A fixed order in place of a shuffled one makes the result predictable. CurrentIndex is a
    // position in this order, not an entry number: position 0 holds 2, so entry 2 is opened while
    // CurrentIndex reads 0.
    PlayerState.PlayOrder = {2, 0, 1};
    press(h.form->Button3);
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    EXPECT_EQ(h.openEntry(), 2);
}

TEST(Transport, NextWalksTheListAndWraps)
{
    FormHarness h;
    h.addTones(3);
    std::vector<int> opened;
    // Four presses over three entries: -1 goes to 0, then 1, then 2, and the fourth wraps back to
    // 0.
    for (int i = 0; i < 4; ++i) {
        press(h.form->Button6);
        opened.push_back(h.openEntry());
        EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    }
    EXPECT_EQ(opened, (std::vector<int>{0, 1, 2, 0}));
    // The output carries out its commands on its own thread, so its counters are read only after
    // it has caught up.
    ASSERT_TRUE(h.form->MediaPlayer1->waitForOutput());
    EXPECT_EQ(h.output->live, 1);   // each Next closed the previous entry
}

TEST(Transport, NextWithRepeatReplaysButStartsAtZeroFirst)
{
    FormHarness h;
    h.addTones(3);
    PlayerState.RepeatTrack = true;
    // Repeat keeps the current entry, but at -1 there is none to keep, so the first Next still
    // moves to 0.
    press(h.form->Button6);
    EXPECT_EQ(h.openEntry(), 0);
    // Lets the position leave 0; otherwise the strict comparison after the second press could not
    // hold.
    pump(50);
    const int64_t before = h.form->MediaPlayer1->Position();
    EXPECT_GT(before, 0);
    press(h.form->Button6);
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    EXPECT_EQ(h.openEntry(), 0);
    EXPECT_LT(h.form->MediaPlayer1->Position(), before);
    ASSERT_TRUE(h.form->MediaPlayer1->waitForOutput());
    // The replay opens the entry a second time instead of rewinding the device that is already
    // open.
    EXPECT_EQ(h.output->opened, 2);
}

TEST(Transport, NextWhilePausedPlaysTheNextEntry)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->Button3);
    press(h.form->Button4);
    ASSERT_EQ(h.form->MediaPlayer1->Mode(), M::mpPaused);
    // Next does not carry the pause over: the new entry plays at once and the timer runs.
    press(h.form->Button6);
    EXPECT_EQ(h.openEntry(), 1);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    EXPECT_FALSE(PlayerState.UserStopped);
    EXPECT_TRUE(h.form->Timer1->enabled());
}

TEST(Transport, StopThenPlayStartsTheSameEntryFromItsBeginning)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->Button3);
    // Moves playback away from the start, so that a position of 0 after Stop shows a real rewind.
    pump(60);
    press(h.form->Button5);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpStopped);
    EXPECT_EQ(h.form->MediaPlayer1->Position(), 0);
    // Stop leaves two marks, the flag and the switched-off timer; the following Play has to clear
    // the flag again.
    EXPECT_TRUE(PlayerState.UserStopped);
    EXPECT_FALSE(h.form->Timer1->enabled());
    press(h.form->Button3);
    EXPECT_EQ(h.openEntry(), 0);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    EXPECT_FALSE(PlayerState.UserStopped);
    // Not compared with exactly 0, since playback is already running when the position is read;
    // going on from where Stop came would exceed the bound.
    EXPECT_LT(h.form->MediaPlayer1->Position(), 30);
}

TEST(Transport, PauseTwiceResumesWithTheTimerOff)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->Button3);
    pump(30);
    press(h.form->Button4);
    const int64_t at = h.form->MediaPlayer1->Position();
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPaused);
    // A device that was still running would move on during this wait, so an equal position shows
    // that the pause holds.
    pump(40);
    EXPECT_EQ(h.form->MediaPlayer1->Position(), at);
    press(h.form->Button4);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
    // A resume through Pause leaves the timer off, unlike Play and Next, which leave it on.
    EXPECT_FALSE(h.form->Timer1->enabled());
    ASSERT_TRUE(waitFor([&] { return h.form->MediaPlayer1->Position() > at; }));
}

TEST(Transport, PlayWhilePlayingChangesNothing)
{
    FormHarness h;
    h.addTones(3);
    press(h.form->Button3);
    pump(40);
    const int64_t at = h.form->MediaPlayer1->Position();
    press(h.form->Button3);
    EXPECT_EQ(PlayerState.CurrentIndex, 0);
    // Playback goes on between the two readings, so the position may grow; a restart would drop it
    // back towards 0.
    EXPECT_GE(h.form->MediaPlayer1->Position(), at);
    ASSERT_TRUE(h.form->MediaPlayer1->waitForOutput());
    EXPECT_EQ(h.output->opened, 1);
}

TEST(Transport, PauseAndStopBeforeAnythingWasOpened)
{
    FormHarness h;
    h.addTones(1);
    h.form->Timer1->setEnabled(true);   // would show that the handlers went on
    press(h.form->Button4);
    press(h.form->Button5);
    // Each press reports one error and ends there, before it touches the flag or the timer.
    EXPECT_EQ(h.errors, (std::vector<std::string>{"No MCI device open", "No MCI device open"}));
    EXPECT_FALSE(PlayerState.UserStopped);
    EXPECT_TRUE(h.form->Timer1->enabled());
    EXPECT_EQ(PlayerState.CurrentIndex, -1);
}

TEST(Transport, AFileThatCannotBeOpened)
{
    FormHarness h;
    h.addTones(1);
    // A run of one byte value without any 0xFF holds no MPEG frame header, so there is nothing to
    // decode and the opening fails.
    h.add(fixtures::writeBytes(h.dir.path("broken.mp3"), std::string(3000, '\x37')));
    h.addTones(1);   // tone0.wav again, as entry 2
    press(h.form->Button3);
    ASSERT_EQ(h.openEntry(), 0);
    press(h.form->Button6);
    ASSERT_EQ(h.errors.size(), 1u);
    // The index moves on to the entry that failed. That is why the later Next goes from 1 to 2
    // instead of trying the broken file again.
    EXPECT_EQ(PlayerState.CurrentIndex, 1);
    EXPECT_FALSE(h.form->Timer1->enabled());
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpNotReady);
    ASSERT_TRUE(h.form->MediaPlayer1->waitForOutput());
    EXPECT_EQ(h.output->live, 0);   // the previous entry was closed
    // Play chooses an entry only when none is current. Here the index is 1 and no device is open,
    // so it reports an error and does not open the file again.
    press(h.form->Button3);
    ASSERT_EQ(h.errors.size(), 2u);
    EXPECT_EQ(h.errors[1], "No MCI device open");
    press(h.form->Button6);
    // Still two errors: moving on to a good entry recovers without a further message.
    EXPECT_EQ(h.errors.size(), 2u);
    EXPECT_EQ(PlayerState.CurrentIndex, 2);
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying);
}

}

// What the component's stored settings mean to the user. AutoOpen off:
// nothing is opened before the first Next, whatever was added. DeviceType
// auto-select: the file's content chooses how it is played, not its name. The
// component's own button bar (EnabledButtons, VisibleButtons, AutoEnable) is
// never shown: the component stays hidden while it plays.
TEST(StoredMediaSettings, NothingOpensBeforeTheFirstNextAndTheContentChoosesTheDevice)
{
    FormHarness h;
    const fixtures::Tone tone{.frames = 22050};
    // Names and contents are crossed, WAV data under .mp3 and MP3 data under .wav, so a choice by
    // extension would pick the wrong decoder for both.
    ASSERT_TRUE(h.add(fixtures::writeWav(h.dir.path("a wave.mp3"), tone)));
    ASSERT_TRUE(h.add(fixtures::writeMp3(h.dir.path("an mpeg.wav"), tone)));
    EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpNotReady);
    EXPECT_TRUE(h.form->MediaPlayer1->FileName().isEmpty());
    // The first Next goes from -1 to entry 0 and the second to entry 1, so both crossed files get
    // played.
    for (int entry : {0, 1}) {
        press(h.form->Button6);
        EXPECT_EQ(h.openEntry(), entry);
        EXPECT_EQ(h.form->MediaPlayer1->Mode(), M::mpPlaying) << entry;
        EXPECT_FALSE(h.form->MediaPlayer1->isVisible());
    }
    EXPECT_TRUE(h.errors.empty()) << h.errors.front();
}
