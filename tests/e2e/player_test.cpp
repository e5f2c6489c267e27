// The built program as a user meets it: its window on a private X server,
// clicked and typed into through xdotool, its sound recorded from a private
// sound server. Every entry is a tone of its own pitch, so the recording
// tells which entry sounded when; what is checked is what a user sees and
// hears: the order of the entries heard, whether each was heard whole, and
// the silences.

#include "tests/e2e/Desktop.h"
#include "tests/e2e/Ear.h"
#include "tests/e2e/Player.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/HeardTones.h"
#include "tests/support/Retries.h"
#include "tests/support/TestSound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sys/wait.h>
#include <thread>

using testing_support::Segment;

namespace {

constexpr int kRate = testing_support::kRecordingRate;
// Entry i sounds kFrequencies[i]; each makes whole periods in the 10 ms
// windows of the analysis, so that none leaks into another.
const std::vector<double> kFrequencies = {500.0, 700.0, 900.0, 1100.0};
// Each fixture is a tone followed by this much silence, so that an entry
// played twice in a row is heard as two tones.
constexpr int kTailMs = 100;

// Tolerances, wide enough for a loaded machine:
// a tone heard from its start to its end lasts its length within this;
constexpr int kWholeMs = 40;
// a click is heard to take effect within this (through the X server, the
// program's event loop and the sound server's buffer);
constexpr int kReactMs = 400;
// after an entry's tone and its silence, the next entry's starts within this
// by itself. The completion notification does it at once; the one-second poll
// alone would take 300 ms more (its first tick comes 1000 ms after the Play of
// a 700 ms file), so a broken notification shows.
constexpr int kMoveOnMs = kTailMs + 150;

constexpr int kScenarioAttempts = 5;

int64_t frames(int ms)
{
    return int64_t(ms) * kRate / 1000;
}

using testing_support::SoundSetup;
using testing_support::TestSound;

class Plejer : public ::testing::TestWithParam<SoundSetup> {
protected:
    void SetUp() override
    {
        if (!Desktop::installed())
            GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
        std::filesystem::remove(failureShot());
        if (const std::string why = testing_support::missesBlocksHere(GetParam()); !why.empty())
            GTEST_SKIP() << why;
        sound = std::make_unique<TestSound>(GetParam());
        if (!sound->installed())
            GTEST_SKIP() << "not installed: " << sound->failure();
        ASSERT_TRUE(sound->available()) << sound->failure();
        desktop = std::make_unique<Desktop>();
        ASSERT_TRUE(desktop->available()) << desktop->skipReason();
        ASSERT_NO_FATAL_FAILURE(startListeningAndPlayer());
    }

    void startListeningAndPlayer()
    {
        player.reset();
        ear = std::make_unique<Ear>(*sound, kFrequencies);
        ASSERT_TRUE(ear->running());
        Player::Session session;
        session.environment = sound->clientEnv();
        player = std::make_unique<Player>(*desktop, PLEJER_BINARY, PLEJER_LAYOUT, sound->pulseServerString(),
                                          dir.dir(), session);
        ASSERT_TRUE(player->waitForWindow(20000)) << player->why() << "\n" << player->log();
    }

    // Runs a test's scenario; on a PipeWire graph an attempt that fails while
    // the graph counted a late node (see Retries.h; the player runs in a
    // process of its own, so its output's count is not seen here) runs again
    // with a new recorder and a new player, up to five times in all: a
    // scenario here lasts seconds, beside the suite's heaviest tests, and a
    // fresh clone's run once lost a block in three in a row.
    template <class Scenario>
    void scenario(Scenario&& body)
    {
        if (GetParam().server == SoundSetup::PulseAudio)
            return body();
        int attempt = 0;
        testing_support::withRetries(
            [&] {
                if (attempt++ > 0) {
                    ASSERT_NO_FATAL_FAILURE(startListeningAndPlayer());
                }
                body();
            },
            kScenarioAttempts);
    }

    void TearDown() override
    {
        if (HasFailure() && desktop && desktop->available()) {
            const std::string shot = failureShot();
            desktop->screenshot(0, shot);
            std::cerr << "The screen: " << shot << "\nHeard: " << (ear ? ear->heard() : "")
                      << "\nThe program's log:\n" << (player ? player->log() : "") << std::endl;
        }
    }

    static std::string outputPath(const std::string& name)
    {
        std::filesystem::create_directories(PLEJER_E2E_OUTPUT);
        return std::string(PLEJER_E2E_OUTPUT) + "/" + name;
    }

    // The screen as it was when this test failed.
    static std::string failureShot()
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return outputPath(name + "-failure.png");
    }

    // Writes entry's tone as "tone <Hz> Hz.<format>", `ms` long, then its silence.
    std::string tone(int entry, const std::string& format, int ms)
    {
        const std::string path = dir.path("tone " + std::to_string(int(kFrequencies[size_t(entry)])) + " Hz." + format);
        const fixtures::Tone t{.sampleRate = 44100, .channels = 2, .frames = 44100LL * ms / 1000,
                               .frequency = kFrequencies[size_t(entry)], .amplitude = 0.5,
                               .silence = 44100LL * kTailMs / 1000};
        lengths.resize(std::max(lengths.size(), size_t(entry) + 1));
        lengths[size_t(entry)] = ms;
        return format == "mp3" ? fixtures::writeMp3(path, t) : fixtures::writeWav(path, t);
    }

    // Heard from its start to its end.
    void expectWhole(const Segment& s) const
    {
        EXPECT_NEAR(s.ms(), lengths.at(size_t(s.tone)), kWholeMs) << "entry " << s.tone << " at "
                                                                 << double(s.start) / kRate << " s";
    }
    // Broken off well before its end.
    void expectCut(const Segment& s) const
    {
        EXPECT_LT(s.ms(), lengths.at(size_t(s.tone)) - 100) << "entry " << s.tone << " at "
                                                            << double(s.start) / kRate << " s";
    }

    fixtures::TempDir dir;
    std::vector<int> lengths;   // ms of each entry's tone
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<TestSound> sound;
    std::unique_ptr<Ear> ear;
    std::unique_ptr<Player> player;
};

// The first Play starts entry 0 from its start; the entries follow one another
// by themselves and the list comes round again after the last. Next breaks
// off the entry and plays the following one; Stop silences the player for
// good, and Play then plays the stopped entry again from its start.
TEST_P(Plejer, PlaysInOrderRoundAndRoundAndFollowsNextAndStop)
{
    scenario([&] {
        ASSERT_TRUE(player->add(tone(0, "wav", 600))) << player->why();
        ASSERT_TRUE(player->add(tone(1, "mp3", 600))) << player->why();
        ASSERT_TRUE(player->add(tone(2, "wav", 600))) << player->why();
        // The window as it looks with a few entries, for the README, once it has
        // drawn the last one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (GetParam().server == SoundSetup::PulseAudio) {
            EXPECT_TRUE(desktop->screenshot(player->window(), outputPath("screenshot.png")));
        }

        const Ear::Moment play = ear->moment();
        ASSERT_TRUE(player->click("Play"));
        std::vector<Segment> heard = {ear->nextTone(play)};
        ASSERT_EQ(heard.back().tone, 0) << ear->heard();
        for (int entry : {1, 2, 0}) {
            heard.push_back(ear->toneAfter(heard.back()));
            ASSERT_EQ(heard.back().tone, entry) << ear->heard();
        }
        const Ear::Moment next = ear->moment();
        ASSERT_TRUE(player->click("Next"));
        heard.push_back(ear->toneAfter(heard.back()));
        ASSERT_EQ(heard.back().tone, 1) << ear->heard();
        const Ear::Moment stop = ear->moment();
        ASSERT_TRUE(player->click("Stop"));
        ear->listen(1500);
        ASSERT_TRUE(ear->silent(ear->settled(heard.back()).end(), ear->now())) << "heard after Stop: " << ear->heard();
        const Ear::Moment replay = ear->moment();
        ASSERT_TRUE(player->click("Play"));
        heard.push_back(ear->toneAfter(heard.back()));
        ASSERT_EQ(heard.back().tone, 1) << ear->heard();
        heard.push_back(ear->toneAfter(heard.back()));
        ASSERT_EQ(heard.back().tone, 2) << ear->heard();
        for (Segment& s : heard)
            s = ear->settled(s);
        SCOPED_TRACE(ear->heard());

        EXPECT_TRUE(ear->silent(0, heard[0].start));
        EXPECT_LE(heard[0].start - play.sink, frames(kReactMs));
        for (size_t i = 0; i < 3; ++i) {
            expectWhole(heard[i]);
            EXPECT_LE(heard[i + 1].start - heard[i].end(), frames(kMoveOnMs)) << "after entry " << i;
        }
        // Next.
        expectCut(heard[3]);
        EXPECT_LE(heard[4].start - next.sink, frames(kReactMs));
        // Stop: silence, and nothing moves on.
        expectCut(heard[4]);
        EXPECT_LE(heard[4].end() - stop.sink, frames(kReactMs));
        EXPECT_TRUE(ear->silent(heard[4].end(), heard[5].start));
        // Play again.
        EXPECT_TRUE(Ear::begunAfter(heard[5], replay));
        EXPECT_LE(heard[5].start - replay.sink, frames(kReactMs));
        expectWhole(heard[5]);
    });
}

// Pause silences the entry and Pause again goes on from where it was;
// "Ponavljaj" plays the entry again and again until it is unchecked.
TEST_P(Plejer, PausesResumesAndRepeats)
{
    scenario([&] {
        ASSERT_TRUE(player->add(tone(0, "mp3", 800))) << player->why();
        ASSERT_TRUE(player->add(tone(1, "wav", 300))) << player->why();
        ASSERT_TRUE(player->click("Ponavljaj"));

        const Ear::Moment play = ear->moment();
        ASSERT_TRUE(player->click("Play"));
        const Segment first = ear->nextTone(play);
        ASSERT_EQ(first.tone, 0) << ear->heard();
        const Segment beforePause = ear->toneAfter(first, 100);
        ASSERT_EQ(beforePause.tone, 0) << ear->heard();
        const Ear::Moment pause = ear->moment();
        ASSERT_TRUE(player->click("Pause"));
        ear->listen(1000);
        ASSERT_TRUE(ear->silent(ear->settled(beforePause).end(), ear->now())) << "heard while paused: " << ear->heard();
        const Ear::Moment resume = ear->moment();
        ASSERT_TRUE(player->click("Pause"));
        const Segment afterPause = ear->toneAfter(beforePause);
        ASSERT_EQ(afterPause.tone, 0) << ear->heard();
        const Segment repeated = ear->toneAfter(afterPause);
        ASSERT_EQ(repeated.tone, 0) << ear->heard();
        ASSERT_TRUE(player->click("Ponavljaj"));
        const Segment following = ear->toneAfter(repeated);
        ASSERT_EQ(following.tone, 1) << ear->heard();
        SCOPED_TRACE(ear->heard());

        expectWhole(ear->settled(first));
        // Paused part way, silent while paused, and the rest of it after.
        const Segment a = ear->settled(beforePause), b = ear->settled(afterPause);
        expectCut(a);
        EXPECT_LE(a.end() - pause.sink, frames(kReactMs));
        EXPECT_TRUE(ear->silent(a.end(), b.start));
        EXPECT_TRUE(Ear::begunAfter(b, resume));
        EXPECT_LE(b.start - resume.sink, frames(kReactMs));
        EXPECT_NEAR(a.ms() + b.ms(), lengths[0], kWholeMs + 20);
        expectWhole(ear->settled(repeated));
    });
}

// With "Koristi slucajni izbor" every round of the list plays each entry once,
// in the same shuffled order round after round.
TEST_P(Plejer, ShufflesEachRoundIntoAPermutation)
{
    scenario([&] {
        ASSERT_TRUE(player->add(tone(0, "wav", 300))) << player->why();
        ASSERT_TRUE(player->add(tone(1, "mp3", 300))) << player->why();
        ASSERT_TRUE(player->add(tone(2, "wav", 300))) << player->why();
        ASSERT_TRUE(player->add(tone(3, "mp3", 300))) << player->why();
        ASSERT_TRUE(player->click("Koristi slucajni izbor"));

        const Ear::Moment play = ear->moment();
        ASSERT_TRUE(player->click("Play"));
        std::vector<Segment> heard;
        for (int i = 0; i < 8; ++i) {
            heard.push_back(heard.empty() ? ear->nextTone(play) : ear->toneAfter(heard.back()));
            ASSERT_GE(heard.back().tone, 0) << ear->heard();
        }
        SCOPED_TRACE(ear->heard());
        std::vector<int> rounds[2];
        for (size_t i = 0; i < 8; ++i) {
            rounds[i / 4].push_back(heard[i].tone);
            if (i < 7)
                expectWhole(ear->settled(heard[i]));
        }
        std::vector<int> sorted = rounds[0];
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(rounds[1], rounds[0]);

        // The order is not the order of adding. A fair shuffle of four entries
        // plays them as a rotation of that order once in six rounds: then the
        // option is switched off and on, which shuffles again, and the four
        // entries that follow are heard. Seven such shuffles in a row (the first
        // and six more) are one in 280,000; entries that play in the order of
        // adding always are.
        auto inAddingOrder = [](const std::vector<int>& tones) {
            for (size_t i = 0; i + 1 < tones.size(); ++i)
                if (tones[i + 1] != (tones[i] + 1) % 4)
                    return false;
            return true;
        };
        std::vector<int> order = rounds[0];
        for (int reshuffles = 0; inAddingOrder(order) && reshuffles < 6; ++reshuffles) {
            ASSERT_TRUE(player->click("Koristi slucajni izbor"));
            ASSERT_TRUE(player->click("Koristi slucajni izbor"));
            order.clear();
            const Ear::Moment reshuffled = ear->moment();
            Segment s{};
            for (int i = 0; i < 4; ++i) {
                s = i == 0 ? ear->nextTone(reshuffled) : ear->toneAfter(s);
                ASSERT_GE(s.tone, 0) << ear->heard();
                order.push_back(s.tone);
            }
        }
        EXPECT_FALSE(inAddingOrder(order)) << "every order heard follows the order of adding";
    });
}

// An entry that cannot be played shows a message box captioned with the
// program's name; the window stays, nothing plays until the user acts, and
// Next plays the entry after it. "Izadji" while playing ends the program and
// its sound.
TEST_P(Plejer, ReportsABadFileGoesOnAndEndsOnIzadji)
{
    scenario([&] {
        ASSERT_TRUE(player->add(tone(0, "wav", 600))) << player->why();
        const std::string bad = fixtures::writeBytes(dir.path("broken.mp3"), "this is no sound at all\n");
        ASSERT_TRUE(player->add(bad)) << player->why();
        ASSERT_TRUE(player->add(tone(2, "mp3", 600))) << player->why();

        const Ear::Moment play = ear->moment();
        ASSERT_TRUE(player->click("Play"));
        const Segment first = ear->nextTone(play);
        ASSERT_EQ(first.tone, 0) << ear->heard();
        const Desktop::Window box = player->waitForOtherWindow(lengths[0] + 5000);
        ASSERT_NE(box, 0u) << "no message box; heard " << ear->heard();
        EXPECT_EQ(desktop->name(box).value_or("(none)"), "plejer");
        EXPECT_TRUE(player->running());
        EXPECT_TRUE(player->mainWindowShows());
        ear->listen(300);
        ASSERT_TRUE(desktop->focus(box));
        ASSERT_TRUE(desktop->key("Return"));
        ASSERT_TRUE(player->waitForOnlyMainWindow(5000)) << "the message box stays";
        ear->listen(500);
        EXPECT_TRUE(player->running());
        EXPECT_TRUE(ear->silent(ear->settled(first).end(), ear->now())) << ear->heard();

        const Ear::Moment next = ear->moment();
        ASSERT_TRUE(player->click("Next"));
        const Segment following = ear->toneAfter(first);
        ASSERT_EQ(following.tone, 2) << ear->heard();
        const Segment again = ear->toneAfter(following);
        ASSERT_EQ(again.tone, 0) << ear->heard();
        const Ear::Moment quit = ear->moment();
        ASSERT_TRUE(player->click("Izadji"));
        const std::optional<int> status = player->waitForExit(10000);
        ASSERT_TRUE(status.has_value()) << "the program still runs 10 s after \"Izadji\"";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        ear->listen(300);
        SCOPED_TRACE(ear->heard());

        EXPECT_TRUE(Ear::begunAfter(following, next));
        EXPECT_LE(following.start - next.sink, frames(kReactMs));
        expectWhole(ear->settled(following));
        // The sound ended with the program, part way into the entry.
        expectCut(ear->settled(again));
        EXPECT_LE(ear->lastSoundEnd() - quit.sink, frames(kReactMs));
    });
}

// The native output on a graph forced to 2048-frame blocks only: at its own
// 512, a loaded machine makes the graph miss a block now and then (an xrun),
// which breaks a tone heard here (see output_contract_test for that block size).
INSTANTIATE_TEST_SUITE_P(Sound, Plejer,
                         ::testing::Values(testing_support::kPulseAudio, testing_support::kPipeWireNative2048,
                                           testing_support::kPipeWirePulse, testing_support::kPipeWirePulse2048),
                         testing_support::setupName);

}
