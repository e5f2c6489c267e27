// The built program when sound cannot go anywhere, as a user meets it: a
// server without a sound output device (its only sink removed before the
// first Play, or while an entry plays), and no server at all. Each shows one
// box and stays at its entry; a signal ends the program with the box showing.

#include "tests/e2e/Desktop.h"
#include "tests/e2e/Player.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Process.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestSound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using testing_support::SoundSetup;
using testing_support::TestSound;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long rssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

using Case = testing_support::SinkLoss;

class NoSink : public ::testing::TestWithParam<Case> {};

// Play with nowhere to play to: one box (the main window and it, counted 4 s
// on), the first entry stays (MPRIS' title), a Play over the bus while the
// box shows opens no other, nothing more after the box is closed; Play again
// brings one box again, and SIGTERM ends the program with it showing, exit
// status 0.
TEST_P(NoSink, OneBoxTheEntryStaysAndSigtermEndsIt)
{
    const Case c = GetParam();
    if (!Desktop::installed() || !testing_support::SessionBus::installed()
        || testing_support::findExecutable("playerctl").empty())
        GTEST_SKIP() << "needs Xvfb, xdotool, ImageMagick's import, dbus-daemon and playerctl";
    fixtures::TempDir dir;
    TestSound sound(c.setup);
    PLEJER_NEED_SERVER(sound);
    testing_support::SessionBus bus;
    ASSERT_TRUE(bus.available()) << bus.failure();
    Desktop desktop;
    ASSERT_TRUE(desktop.available()) << desktop.skipReason();

    const fixtures::Tone tone{.sampleRate = 44100, .channels = 2, .frames = 44100 * 6, .frequency = 500,
                              .amplitude = 0.5};
    const std::string a = fixtures::writeWav(dir.path("a.wav"), tone);
    const std::string b = fixtures::writeWav(dir.path("b.wav"), tone);
    Player::Session session;
    session.arguments = {a, b};
    session.environment = sound.clientEnv();
    for (const std::string& e : bus.clientEnv())
        session.environment.push_back(e);
    auto ctl = [&](const std::string& what) {
        std::vector<std::string> argv = {"playerctl", "--player=plejer"};
        std::istringstream words(what);
        for (std::string w; words >> w;)
            argv.push_back(w);
        std::string out = testing_support::commandOutput(argv, 10000, bus.clientEnv()).value_or("(failed)");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };

    if (!c.midPlay) {
        ASSERT_TRUE(sound.removeSinks());
    }
    Player player(desktop, PLEJER_BINARY, PLEJER_LAYOUT, sound.pulseServerString(), dir.dir(), session);
    ASSERT_TRUE(player.waitForWindow(20000)) << player.why() << "\n" << player.log();
    const long rssBefore = rssKb(player.pid());

    const auto play = Clock::now();
    ASSERT_TRUE(player.click("Play"));
    if (c.midPlay) {
        std::this_thread::sleep_for(1000ms);
        ASSERT_TRUE(player.waitForOnlyMainWindow(100)) << "a box showed while the sink was there";
        ASSERT_EQ(ctl("status"), "Playing");
        ASSERT_TRUE(sound.removeSinks());
    }
    const auto gone = Clock::now();
    const Desktop::Window box = player.waitForOtherWindow(10000);
    const double boxMs = msSince(gone);
    ASSERT_NE(box, 0u) << "no box says that there is no sound output device\n" << player.log();
    std::this_thread::sleep_until(gone + 4s);
    const size_t windows = desktop.visibleWindows(player.pid()).size();
    const long rssAfter = rssKb(player.pid());
    std::cout << "box " << boxMs << " ms after the sink " << (c.midPlay ? "went" : "was found gone (click)")
              << "; 4 s on: " << windows << " windows, RSS " << rssBefore / 1024 << " -> " << rssAfter / 1024
              << " MiB; " << msSince(play) << " ms since Play" << std::endl;
    EXPECT_EQ(windows, 2u) << "the main window and one box, not " << windows << " windows";
    EXPECT_EQ(ctl("metadata title"), "a.wav") << "the entry did not stay";
    EXPECT_NE(ctl("status"), "Playing");
    // Play over the bus while the box shows: no second box.
    ctl("play");
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(desktop.visibleWindows(player.pid()).size(), 2u) << "a box opened while another showed";
    EXPECT_EQ(ctl("metadata title"), "a.wav");

    ASSERT_TRUE(desktop.focus(box));
    ASSERT_TRUE(desktop.key("Return"));
    ASSERT_TRUE(player.waitForOnlyMainWindow(5000)) << "the box stays, or another follows it";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(desktop.visibleWindows(player.pid()).size(), 1u) << "a box followed the closed one";
    EXPECT_EQ(ctl("metadata title"), "a.wav") << "the entry did not stay after the box was closed";

    // Play again: one box again, for the same entry; SIGTERM with it showing.
    ASSERT_TRUE(player.click("Play"));
    ASSERT_NE(player.waitForOtherWindow(10000), 0u) << "Play again showed no box";
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(desktop.visibleWindows(player.pid()).size(), 2u);
    EXPECT_EQ(ctl("metadata title"), "a.wav");
    ASSERT_EQ(::kill(player.pid(), SIGTERM), 0);
    const std::optional<int> status = player.waitForExit(5000);
    ASSERT_TRUE(status.has_value()) << "the program still runs 5 s after SIGTERM with a box showing";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

INSTANTIATE_TEST_SUITE_P(Sound, NoSink,
                         testing_support::kSinkLosses, testing_support::sinkLossName);

// Play with no server to play to. None at all: the connection is refused,
// so the box comes at once; recorded, and bounded well above what it takes
// (the wait for a lost server to come back, 2 s, is what it must not take).
// A frozen server (SIGSTOP) may be waited for: recorded only.
struct Absent {
    SoundSetup setup;
    bool frozen;
};

class NoServer : public ::testing::TestWithParam<Absent> {};

TEST_P(NoServer, TheBoxComesAtOnceWhenNothingCanAnswer)
{
    const Absent c = GetParam();
    if (!Desktop::installed())
        GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
    fixtures::TempDir dir;
    std::unique_ptr<TestSound> sound;
    if (c.frozen) {
        sound = std::make_unique<TestSound>(c.setup);
        PLEJER_NEED_SERVER(*sound);
    }
    Desktop desktop;
    ASSERT_TRUE(desktop.available()) << desktop.skipReason();
    const std::string a = fixtures::writeWav(
        dir.path("a.wav"), {.sampleRate = 44100, .channels = 2, .frames = 44100, .frequency = 500, .amplitude = 0.5});
    std::filesystem::create_directories(dir.path("nothing"));
    const bool native = c.setup.output == SoundSetup::Native;
    Player::Session session;
    session.arguments = {a};
    session.environment = {native ? "PLEJER_OUTPUT=pipewire" : "PLEJER_OUTPUT=pulse",
                           "PIPEWIRE_RUNTIME_DIR=" + dir.path("nothing")};
    std::string server = "unix:" + dir.path("nothing/native");
    if (sound) {
        session.environment = sound->clientEnv();
        server = sound->pulseServerString();
    }
    Player player(desktop, PLEJER_BINARY, PLEJER_LAYOUT, server, dir.dir(), session);
    ASSERT_TRUE(player.waitForWindow(20000)) << player.why() << "\n" << player.log();
    std::this_thread::sleep_for(300ms);
    struct GoOn {
        TestSound* sound;
        ~GoOn() { if (sound) sound->goOn(); }
    } goOn{sound.get()};
    if (sound)
        sound->hang();

    const auto click = Clock::now();
    ASSERT_TRUE(player.click("Play"));
    const Desktop::Window box = player.waitForOtherWindow(10000);
    const double boxMs = msSince(click);
    ASSERT_NE(box, 0u) << "no box says that the sound server cannot be reached";
    std::cout << "click to box, " << (c.frozen ? "frozen server" : "no server") << " (" << (native ? "pipewire" : "pulse")
              << "): " << boxMs << " ms" << std::endl;
    if (!c.frozen) {
        EXPECT_LT(boxMs, 1000) << "the box waited for a server that nothing says is coming";
    }
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(desktop.visibleWindows(player.pid()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Output, NoServer,
                         ::testing::Values(Absent{testing_support::kPulseAudio, false},
                                           Absent{testing_support::kPipeWireNative, false},
                                           Absent{testing_support::kPulseAudio, true},
                                           Absent{testing_support::kPipeWireNative, true}),
                         [](const auto& info) {
                             return std::string(info.param.frozen ? "Frozen" : "None") + "_" + info.param.setup.name();
                         });

// SIGHUP (a closed terminal, a logout) and SIGTERM end a playing program as
// a user's Izadji does: the sound fades out (what the sink put out ends
// below half the tone's level within its last millisecond, where a cut
// ends at full level) and the exit status is 0, not death by the signal.
class Signals : public ::testing::TestWithParam<int> {};

TEST_P(Signals, EndThePlayingProgramFadedWithStatusZero)
{
    if (!Desktop::installed())
        GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
    fixtures::TempDir dir;
    TestSound sound(testing_support::kPulseAudio);
    PLEJER_NEED_SERVER(sound);
    Desktop desktop;
    ASSERT_TRUE(desktop.available()) << desktop.skipReason();
    // What a listener hears, the player's stream made after it.
    TestSound::Recorder recorder(sound, TestSound::Recorder::Tap::SinkOutput);
    ASSERT_TRUE(recorder.running());
    constexpr float kLevel = 0.5f;
    const std::string a = fixtures::writeWav(
        dir.path("a.wav"), {.sampleRate = 48000, .channels = 2, .frames = 48000 * 6, .frequency = 500, .amplitude = kLevel});
    Player::Session session;
    session.arguments = {a};
    session.environment = sound.clientEnv();
    Player player(desktop, PLEJER_BINARY, PLEJER_LAYOUT, sound.pulseServerString(), dir.dir(), session);
    ASSERT_TRUE(player.waitForWindow(20000)) << player.why() << "\n" << player.log();
    ASSERT_TRUE(player.click("Play"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(player.pid(), GetParam()), 0);
    const std::optional<int> status = player.waitForExit(5000);
    ASSERT_TRUE(status.has_value()) << "the program still runs 5 s after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

    std::this_thread::sleep_for(500ms);
    const std::vector<float> heard = recorder.stop();
    int64_t last = -1;   // the last frame heard
    for (int64_t f = int64_t(heard.size() / 2) - 1; f >= 0 && last < 0; --f)
        if (std::fabs(heard[size_t(f) * 2]) > 1e-3f)
            last = f;
    ASSERT_GT(last, 48000) << "the tone was not heard";
    float peak = 0;
    for (int64_t f = std::max<int64_t>(0, last - 48); f <= last; ++f)
        peak = std::max(peak, std::fabs(heard[size_t(f) * 2]));
    std::cout << "the last millisecond heard peaks at " << peak << " (the tone: " << kLevel << ")" << std::endl;
    EXPECT_LT(peak, kLevel / 2) << "the sound was cut, not faded";
}

INSTANTIATE_TEST_SUITE_P(Signal, Signals, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(info.param == SIGHUP ? "Sighup" : "Sigterm"); });

}
