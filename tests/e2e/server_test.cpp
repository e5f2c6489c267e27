// The built program while its sound server hangs, as a user meets it: the
// server is stopped (SIGSTOP) mid-entry and the user goes on clicking. The
// window must answer the window manager's ping (_NET_WM_PING, sent every
// 5 ms) within 20 ms throughout, more than it does anyway while it plays, and
// "Izadji" must end the program within half a second, the server still
// stopped.

#include "tests/e2e/Desktop.h"
#include "tests/e2e/Ear.h"
#include "tests/e2e/Player.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestSound.h"
#include "tests/support/WindowPing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <thread>

using testing_support::SoundSetup;
using testing_support::TestSound;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<double> kFrequencies = {500.0, 700.0, 900.0};
// How much longer than while it plays undisturbed the window may leave a
// ping unanswered while the server hangs (the sanitizers slow the program
// down several times over).
constexpr double kAnswerMs = testing_support::kSanitized ? 60 : 20;
constexpr double kQuitWithinMs = 500;
constexpr auto kHangFor = 5000ms;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The server goes on however the test ends.
struct Hang {
    explicit Hang(TestSound& sound) : sound(sound) { sound.hang(); }
    ~Hang() { sound.goOn(); }
    TestSound& sound;
};

class HungServer : public ::testing::TestWithParam<SoundSetup> {};

TEST_P(HungServer, TheWindowAnswersThroughoutAndIzadjiEndsTheProgramAtOnce)
{
    if (!Desktop::installed())
        GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
    fixtures::TempDir dir;
    TestSound sound(GetParam());
    PLEJER_NEED_SERVER(sound);
    Desktop desktop;
    ASSERT_TRUE(desktop.available()) << desktop.skipReason();
    Ear ear(sound, kFrequencies);
    ASSERT_TRUE(ear.running());
    Player::Session session;
    session.environment = sound.clientEnv();
    Player player(desktop, PLEJER_BINARY, PLEJER_LAYOUT, sound.pulseServerString(), dir.dir(), session);
    ASSERT_TRUE(player.waitForWindow(20000)) << player.why() << "\n" << player.log();
    for (size_t t = 0; t < kFrequencies.size(); ++t)
        ASSERT_TRUE(player.add(fixtures::writeWav(dir.path("tone" + std::to_string(t) + ".wav"),
                                                  {.sampleRate = 44100, .channels = 2, .frames = 44100 * 4,
                                                   .frequency = kFrequencies[t], .amplitude = 0.5})))
            << player.why();

    const Ear::Moment play = ear.moment();
    ASSERT_TRUE(player.click("Play"));
    ASSERT_EQ(ear.nextTone(play).tone, 0) << ear.heard();

    testing_support::WindowPing ping(desktop.display(), static_cast<uint32_t>(player.window()));
    ASSERT_TRUE(ping.connected());
    // The window's own longest wait while it plays undisturbed, over as long
    // as the hang below lasts.
    std::this_thread::sleep_for(kHangFor);
    const double playing = ping.longestWaitMs();
    ASSERT_GT(ping.answered(), 100) << "the window does not answer the ping";

    Hang hang(sound);
    ping.restart();
    // Every command, and Next several times over, while the server hangs,
    // and long enough after them for the box that says it does not answer.
    const auto hungAt = Clock::now();
    for (const char* caption : {"Pause", "Pause", "Next", "Next", "Next", "Stop", "Play"}) {
        ASSERT_TRUE(player.click(caption)) << player.why();
        std::this_thread::sleep_for(150ms);
    }
    std::this_thread::sleep_until(hungAt + kHangFor);
    const double hung = ping.longestWaitMs();
    EXPECT_GT(ping.answered(), 500);
    EXPECT_LE(hung, playing + kAnswerMs) << "the window left a ping unanswered for " << hung
                                         << " ms while the server hung (" << playing << " ms while it played)";
    std::cout << "longest unanswered ping: " << playing << " ms playing, " << hung << " ms while the server hung"
              << std::endl;

    // A box is modal: the user closes each before "Izadji".
    for (int boxes = 0; boxes < 5; ++boxes) {
        const Desktop::Window box = player.waitForOtherWindow(300);
        if (!box)
            break;
        ASSERT_TRUE(desktop.focus(box));
        ASSERT_TRUE(desktop.key("Return"));
        ASSERT_TRUE(player.waitForOnlyMainWindow(5000)) << "the message box stays";
    }
    ping.restart();
    const auto quit = Clock::now();
    ASSERT_TRUE(player.click("Izadji"));
    const std::optional<int> status = player.waitForExit(10000);
    const double quitMs = msSince(quit);
    ASSERT_TRUE(status.has_value()) << "the program still runs 10 s after \"Izadji\"";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_LE(quitMs, kQuitWithinMs)
        << "\"Izadji\" waited on the hung server";
    std::cout << "Izadji to the end of the program: " << quitMs << " ms" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Sound, HungServer,
                         ::testing::Values(testing_support::kPulseAudio, testing_support::kPipeWireNative,
                                           testing_support::kPipeWirePulse),
                         testing_support::setupName);

}
