// Long runs: thousands of automatic advances leave no trace in the process,
// and a sound server that dies mid-play, again and again, is reported each
// time and played through again once it is back.

#include "platform/media/output/PulseOutput.h"
#include "tests/support/Clicks.h"
#include "tests/support/FormHarness.h"
#include "tests/support/PulseServer.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Sanitizers.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <iostream>
#include <optional>
#include <random>
#include <fstream>
#include <unistd.h>

using testing_support::FormHarness;
using testing_support::press;
using testing_support::pump;
using testing_support::waitFor;
using M = TMediaPlayer;

namespace {

// What the process holds: resident memory, threads, open file descriptors.
struct Footprint {
    long rssKiB = 0;
    int threads = 0;
    int fds = 0;
};

int entriesIn(const char* dir)
{
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

Footprint footprint()
{
    Footprint f;
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    f.rssKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
    f.threads = entriesIn("/proc/self/task");
    f.fds = entriesIn("/proc/self/fd") - 1;   // less the one that lists them
    return f;
}

// Each advance opens and closes a device: a decoder, a decoding thread, an
// output and its thread. A leak of any of them per advance shows over 1,800
// advances as many MiB (a device's sample ring alone is 128 KiB at 8 kHz
// stereo), and as threads or descriptors that stay. What a steady process
// still grows by after its warm-up, heap fragmentation and the allocator's
// arenas, stays below 1 MiB here; 4 MiB leaves room for that on other
// machines and still catches a leak of 2.3 KiB per advance.
constexpr long kRssNoiseKiB = 4 * 1024;
constexpr int kWarmUp = 200;
constexpr int kAdvances = 2000;

TEST(Soak, TwoThousandAutomaticAdvancesLeaveNothingBehind)
{
    FormHarness h;
    const fixtures::Tone tone{.sampleRate = 8000, .channels = 2, .frames = 800, .frequency = 440};
    // One entry of each kind of decoding: PCM, FLAC through libsndfile, MP3 through libmpg123.
    h.add(fixtures::writeWav(h.dir.path("tiny.wav"), tone));
    h.add(fixtures::writeWav(h.dir.path("tiny.flac"), tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    h.add(fixtures::writeMp3(h.dir.path("tiny.mp3"), tone));
    h.output->speedup = 20;


    QTest::mouseClick(h.form->Button3, Qt::LeftButton);
    // Repeat goes on and off now and then; random once, after the warm-up.
    int toggledAt = -1;
    auto advanceTo = [&](int opened) {
        return waitFor([&] {
            const int now = h.output->opened;
            if (now % 97 == 0 && now != toggledAt) {
                toggledAt = now;
                press(h.form->CheckBox2);
            }
            return now >= opened || !h.errors.empty();
        }, 120000);
    };
    ASSERT_TRUE(advanceTo(kWarmUp));
    ASSERT_TRUE(h.errors.empty()) << h.errors.front();
    press(h.form->CheckBox1);
    const Footprint before = footprint();
    ASSERT_TRUE(advanceTo(kWarmUp + kAdvances)) << "advanced " << h.output->opened << " times";
    press(h.form->CheckBox1);
    const Footprint after = footprint();
    QTest::mouseClick(h.form->Button5, Qt::LeftButton);

    EXPECT_TRUE(h.errors.empty()) << h.errors.front();
    EXPECT_EQ(h.output->live, 1);
    EXPECT_LE(after.threads, before.threads);   // Qt's idle pooled threads may have expired
    EXPECT_EQ(after.fds, before.fds);
    // AddressSanitizer holds freed memory back in its quarantine, so resident
    // memory grows there without a leak; its leak checker stands in instead.
    if (!testing_support::kSanitized) {
        EXPECT_LT(after.rssKiB - before.rssKiB, kRssNoiseKiB) << "from " << before.rssKiB << " KiB to " << after.rssKiB;
    }
    std::cout << "RSS " << before.rssKiB << " -> " << after.rssKiB << " KiB over " << kAdvances << " advances\n";
}

// Random actions at random moments, in real time, with the real poll timer
// (quickened) and tiny entries that end while the user acts: whatever the
// order of events, the player keeps to what must always hold.
TEST(Soak, RandomActionsInRealTimeKeepThePlayerSound)
{
    FormHarness h;
    std::mt19937 random(2026);
    auto chance = [&](int n) { return int(random() % unsigned(n)); };
    for (int i = 0; i < 4; ++i)
        h.add(fixtures::writeWav(h.dir.path("t" + std::to_string(i) + ".wav"),
                                 {.sampleRate = 8000, .channels = 1, .frames = 80 + chance(600), .frequency = 2000}));
    h.add(fixtures::writeWav(h.dir.path("one frame.wav"), {.sampleRate = 8000, .channels = 1, .frames = 1}));
    h.add(fixtures::writeBytes(h.dir.path("broken.wav"), "RIFF...."));
    h.form->Timer1->setInterval(40);
    h.output->record = true;
    TForm1& f = *h.form;
    TMediaPlayer& media = *f.MediaPlayer1;
    int notes = 0;
    media.OnNotify = [&](TObject* s) {
        ++notes;
        f.NotifyProc(s);
    };

    std::string trail;
    for (int step = 0; step < 600; ++step) {
        const int act = chance(10);
        const char* const names[] = {"Play", "Play", "Pause", "Stop", "Next", "Next", "Random", "Repeat", "Lose", "Wait"};
        trail += std::string(names[act]) + " ";
        switch (act) {
        case 0: case 1: QTest::mouseClick(f.Button3, Qt::LeftButton); break;
        case 2: QTest::mouseClick(f.Button4, Qt::LeftButton); break;
        case 3: QTest::mouseClick(f.Button5, Qt::LeftButton); break;
        case 4: case 5: QTest::mouseClick(f.Button6, Qt::LeftButton); break;
        case 6: press(f.CheckBox1); break;
        case 7: press(f.CheckBox2); break;
        case 8: h.output->lose = chance(3) == 0; break;
        default: break;
        }
        pump(chance(4) == 0 ? chance(60) : chance(4));

        const M::TMPModes mode = media.Mode();
        // The output carries the commands out on its own thread; a loss it
        // is reporting just now is taken up a moment later.
        const int outputs = mode == M::mpNotReady ? 0 : 1;
        waitFor([&] { return media.waitForOutput() && h.output->live == outputs; }, 500);
        std::string bad;
        if (PlayerState.CurrentIndex < -1 || PlayerState.CurrentIndex >= PlayerState.TrackCount)
            bad += "CurrentIndex out of range; ";
        if (h.output->live != (mode == M::mpNotReady ? 0 : 1))
            bad += std::to_string(h.output->live) + " outputs open; ";
        if (PlayerState.UserStopped && mode == M::mpPlaying)
            bad += "playing after a stop; ";
        if (f.Timer1->enabled() && mode == M::mpNotReady)
            bad += "the timer polls no device; ";
        for (const std::string& e : std::exchange(h.errors, {}))
            if (e != "No MCI device open" && e.find("broken.wav") == std::string::npos)
                bad += "error \"" + e + "\"; ";
        if (mode == M::mpPlaying && bad.empty()) {
            // Playing means sound, unless the entry is over and the next begins.
            h.output->takeRendered();
            const int seen = notes;
            if (!waitFor([&] { return !h.output->takeRendered().empty() || notes != seen || media.Mode() != M::mpPlaying; }, 1000))
                bad += "silent while playing; ";
        }
        ASSERT_TRUE(bad.empty()) << "step " << step << ": " << bad << "\nactions: " << trail;
    }
    // Left alone, the player is playing, paused, stopped by the user or
    // waiting after an error; never halted at an end it did not move on from.
    h.output->lose = false;
    pump(300);
    EXPECT_FALSE(media.Mode() == M::mpStopped && !PlayerState.UserStopped) << trail;
}

// The real output against a private server that is killed mid-play ten
// times and stays away. Each time the player says so in one box that names
// the sound server, stays paused at the entry where it was heard, and plays
// again once the server is back: "Play" goes on with the same entry, "Next"
// moves to the next one.
TEST(Soak, ASoundServerKilledMidPlayTenTimes)
{
    PulseServer server;
    PLEJER_NEED_SERVER(server);
    FormHarness h;
    for (int t = 0; t < 3; ++t)
        h.add(fixtures::writeWav(h.dir.path("tone" + std::to_string(t) + ".wav"),
                                 {.sampleRate = 44100, .channels = 2, .frames = 44100 * 3, .frequency = 440.0 + 220 * t}));
    h.form->MediaPlayer1->setOutputFactory(makePulseOutput);
    TMediaPlayer& media = *h.form->MediaPlayer1;

    // Plays from the press on: the mode and the heard position, and with
    // `listen` what the sink plays (a recorder takes about two seconds to
    // start, so not every round listens).
    auto playsAfter = [&](TButton* button, bool listen) {
        std::optional<PulseServer::Recorder> recorder;
        if (listen) {
            recorder.emplace(server);
            EXPECT_TRUE(recorder->running());
        }
        const size_t errors = h.errors.size();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(h.errors.size(), errors) << h.errors.back();
        EXPECT_EQ(media.Mode(), M::mpPlaying);
        const int64_t from = media.Position();
        EXPECT_TRUE(waitFor([&] { return media.Position() >= from + 200; }, 3000)) << "at " << media.Position();
        EXPECT_EQ(media.Mode(), M::mpPlaying);
        if (!recorder)
            return;
        const std::vector<float> st = recorder->stop();
        float peak = 0;
        for (float s : st)
            peak = std::max(peak, std::fabs(s));
        EXPECT_GT(peak, 0.2f) << "the sink heard nothing";
    };

    playsAfter(h.form->Button3, true);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int current = PlayerState.CurrentIndex;
        const size_t errors = h.errors.size();
        server.kill();
        ASSERT_TRUE(waitFor([&] { return h.errors.size() > errors; }, 5000)) << "no error after the server died";
        EXPECT_EQ(h.errors.back(), "cannot play tone" + std::to_string(current)
                                       + ".wav: no sound server is running (PipeWire or PulseAudio); start one and press Play");
        EXPECT_EQ(PlayerState.CurrentIndex, current);
        EXPECT_EQ(media.Mode(), M::mpPaused);
        const int64_t at = media.Position();
        pump(300);
        EXPECT_EQ(h.errors.size(), errors + 1);
        EXPECT_EQ(PlayerState.CurrentIndex, current);
        EXPECT_EQ(media.Position(), at);

        ASSERT_TRUE(server.restart());
        if (round % 2 == 1) {
            playsAfter(h.form->Button3, round % 3 == 0);
            EXPECT_EQ(PlayerState.CurrentIndex, current);
            EXPECT_GE(media.Position(), at);
        } else {
            playsAfter(h.form->Button6, round % 3 == 0);
            EXPECT_EQ(PlayerState.CurrentIndex, (current + 1) % 3);
        }
    }

    // Once more while paused: nothing needs the server until the resume,
    // which then says that it is gone.
    QTest::mouseClick(h.form->Button4, Qt::LeftButton);
    ASSERT_EQ(media.Mode(), M::mpPaused);
    const size_t errors = h.errors.size();
    server.kill();
    pump(300);
    EXPECT_EQ(h.errors.size(), errors);
    QTest::mouseClick(h.form->Button4, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return h.errors.size() > errors; }, 5000)) << "a resume without a server said nothing";
    EXPECT_NE(h.errors.back().find("no sound server is running"), std::string::npos) << h.errors.back();
    EXPECT_EQ(media.Mode(), M::mpPaused);
    ASSERT_TRUE(server.restart());
    playsAfter(h.form->Button6, false);
}

// A server that dies and comes back while the user has paused (or stopped)
// costs nothing: the resume goes on with the same entry where it was.
TEST(Soak, AServerThatCameBackWhilePausedResumesTheSameEntry)
{
    PulseServer server;
    PLEJER_NEED_SERVER(server);
    FormHarness h;
    for (int t = 0; t < 3; ++t)
        h.add(fixtures::writeWav(h.dir.path("tone" + std::to_string(t) + ".wav"), {.frames = 44100 * 3}));
    h.form->MediaPlayer1->setOutputFactory(makePulseOutput);
    TMediaPlayer& media = *h.form->MediaPlayer1;

    for (TButton* resume : {h.form->Button4, h.form->Button3}) {
        SCOPED_TRACE(resume->text().toStdString());
        QTest::mouseClick(h.form->Button6, Qt::LeftButton);
        const int entry = PlayerState.CurrentIndex;
        ASSERT_TRUE(waitFor([&] { return media.Position() >= 200; }, 3000));
        QTest::mouseClick(h.form->Button4, Qt::LeftButton);
        ASSERT_EQ(media.Mode(), M::mpPaused);
        const int64_t at = media.Position();
        server.kill();
        pump(200);
        ASSERT_TRUE(server.restart());
        QTest::mouseClick(resume, Qt::LeftButton);
        pump(200);
        EXPECT_TRUE(h.errors.empty()) << h.errors.front();
        EXPECT_EQ(PlayerState.CurrentIndex, entry);
        EXPECT_EQ(media.Mode(), M::mpPlaying);
        EXPECT_GE(media.Position(), at);
        EXPECT_TRUE(waitFor([&] { return media.Position() >= at + 200; }, 3000)) << "at " << media.Position();
    }
}

}
