// The built program as the desktop meets it: started with files as a file
// manager's Open With starts it, a second launch handing its file over, the
// desktop's media controls reaching it over MPRIS on a private session bus
// (driven with playerctl, its announcements watched with dbus-monitor), the
// keyboard's media keys, and the window's class.
// What is checked is what a user hears and sees.

#include "tests/e2e/Desktop.h"
#include "tests/e2e/Ear.h"
#include "tests/e2e/Player.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SessionBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr int kRate = testing_support::kRecordingRate;
const std::vector<double> kFrequencies = {500.0, 700.0, 900.0, 1100.0};
constexpr int kTailMs = 100;
// A command is heard to take effect within this (through the bus, the
// program's event loop and the sound server's buffer), on a loaded machine.
constexpr int kReactMs = 600;

int64_t frames(int ms)
{
    return int64_t(ms) * kRate / 1000;
}

// The PropertiesChanged signals on a session bus, as dbus-monitor prints
// them, read as they come.
class Announcements {
public:
    Announcements(const testing_support::SessionBus& bus, const std::string& log)
        : m_log(log), m_monitor(launch(bus, log))
    {
    }

    // True once the monitor listens (it tells of its own name, lost as it
    // becomes a monitor).
    bool listening(int timeoutMs)
    {
        return poll([&] { return text().find("member=NameLost") != std::string::npos; }, timeoutMs);
    }

    // Waits for a signal after the one this last found that announces
    // `property` with `value` as dbus-monitor prints it ("boolean true",
    // "string \"Track\"").
    bool waitFor(const std::string& property, const std::string& value, int timeoutMs)
    {
        return poll([&] {
            const std::vector<std::string> all = printed();
            for (size_t i = m_seen; i < all.size(); ++i)
                if (all[i].find("string \"" + property + "\"\nvariant " + value + "\n") != std::string::npos) {
                    m_seen = i + 1;
                    return true;
                }
            return false;
        }, timeoutMs);
    }

    std::string text() const
    {
        std::ifstream in(m_log);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static testing_support::Launch launch(const testing_support::SessionBus& bus, const std::string& log)
    {
        testing_support::Launch l;
        l.argv = {"dbus-monitor", "--session",
                  "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'"};
        l.environment = bus.clientEnv();
        l.stdoutPath = log;
        return l;
    }

    template <class Condition>
    static bool poll(Condition&& condition, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Each PropertiesChanged printed so far, as its lines after the head,
    // each without its indent and with one space for each run of blanks.
    std::vector<std::string> printed() const
    {
        std::vector<std::string> found;
        std::istringstream in(text());
        bool inSignal = false;
        for (std::string line; std::getline(in, line);) {
            const bool head = !line.empty() && line[0] != ' ';
            if (head) {
                inSignal = line.find("member=PropertiesChanged") != std::string::npos;
                if (inSignal)
                    found.emplace_back();
                continue;
            }
            if (!inSignal)
                continue;
            std::string squeezed;
            std::istringstream words(line);
            for (std::string word; words >> word;)
                squeezed += (squeezed.empty() ? "" : " ") + word;
            found.back() += squeezed + "\n";
        }
        return found;
    }

    std::string m_log;
    testing_support::Process m_monitor;
    size_t m_seen = 0;
};

class OnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Desktop::installed() || !PulseServer::installed() || !testing_support::SessionBus::installed()
            || testing_support::findExecutable("playerctl").empty())
            GTEST_SKIP() << "needs Xvfb, xdotool, PulseAudio, dbus-daemon and playerctl";
        desktop = std::make_unique<Desktop>();
        ASSERT_TRUE(desktop->available()) << desktop->skipReason();
        sound = std::make_unique<PulseServer>();
        ASSERT_TRUE(sound->available()) << sound->failure();
        bus = std::make_unique<testing_support::SessionBus>();
        ASSERT_TRUE(bus->available()) << bus->failure();
        ear = std::make_unique<Ear>(*sound, kFrequencies);
        ASSERT_TRUE(ear->running());
    }

    void TearDown() override
    {
        if (HasFailure() && desktop && desktop->available())
            std::cerr << "Heard: " << (ear ? ear->heard() : "") << "\nThe program's log:\n"
                      << (player ? player->log() : "") << std::endl;
    }

    Player::Session session(const std::vector<std::string>& files) const { return {files, bus->clientEnv()}; }

    // Starts the program with these files on its command line.
    void start(const std::vector<std::string>& files)
    {
        player = std::make_unique<Player>(*desktop, PLEJER_BINARY, PLEJER_LAYOUT, sound->serverString(), dir.dir(),
                                          session(files));
        ASSERT_TRUE(player->waitForWindow(20000)) << player->why() << "\n" << player->log();
        // The player goes on the bus once the window has painted, a moment
        // after it is shown; a desktop's controls see it from then on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ctl({"status"}) == "(failed)" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // playerctl on the program's player; what it printed, without the line break.
    std::string ctl(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {"playerctl", "--player=plejer"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out = testing_support::commandOutput(argv, 10000, bus->clientEnv()).value_or("(failed)");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Writes entry's tone as "tone <Hz> Hz.<format>", `ms` long, then its silence.
    std::string tone(int entry, const std::string& format, int ms)
    {
        const std::string path = dir.path(name(entry, format));
        const fixtures::Tone t{.sampleRate = 44100, .channels = 2, .frames = 44100LL * ms / 1000,
                               .frequency = kFrequencies[size_t(entry)], .amplitude = 0.5,
                               .silence = 44100LL * kTailMs / 1000};
        return format == "mp3" ? fixtures::writeMp3(path, t) : fixtures::writeWav(path, t);
    }
    static std::string name(int entry, const std::string& format)
    {
        return "tone " + std::to_string(int(kFrequencies[size_t(entry)])) + " Hz." + format;
    }

    fixtures::TempDir dir;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PulseServer> sound;
    std::unique_ptr<testing_support::SessionBus> bus;
    std::unique_ptr<Ear> ear;
    std::unique_ptr<Player> player;
};

// `plejer a.wav b.mp3` lists both; a second `plejer c.wav` while it runs
// hands c over and ends with status 0 without a window of its own; Play then
// plays all three in order. The window carries the entry's id as its class.
// A launch without files opens a window of its own.
TEST_F(OnTheDesktop, OpenWithAddsInOrderAndASecondLaunchHandsItsFileOver)
{
    const std::string a = tone(0, "wav", 400), b = tone(1, "mp3", 400);
    ASSERT_NO_FATAL_FAILURE(start({a, b}));
    EXPECT_EQ(desktop->windowClass(player->window()).value_or("(none)"),
              "\"org.plejer.Plejer\", \"org.plejer.Plejer\"");

    const std::string c = tone(2, "wav", 400);
    testing_support::Process second(Player::launchFor(PLEJER_BINARY, desktop->display(), sound->serverString(),
                                                      dir.dir(), dir.path("second.log"), session({c})));
    const std::optional<int> status = second.wait(15000);
    ASSERT_TRUE(status.has_value()) << "the second launch still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_TRUE(player->waitForOnlyMainWindow(1000)) << "a window other than the first one's shows";

    const Ear::Moment play = ear->moment();
    ASSERT_TRUE(player->click("Play"));
    Segment s = ear->nextTone(play);
    ASSERT_EQ(s.tone, 0) << ear->heard();
    for (int entry : {1, 2, 0}) {
        s = ear->toneAfter(s);
        ASSERT_EQ(s.tone, entry) << ear->heard();
    }

    // A launch without files opens a window of its own, whose player takes
    // the name with its instance.
    std::filesystem::create_directories(dir.path("other"));
    Player other(*desktop, PLEJER_BINARY, PLEJER_LAYOUT, sound->serverString(), dir.path("other"), session({}));
    ASSERT_TRUE(other.waitForWindow(20000)) << other.why();
    const std::string players = testing_support::commandOutput({"playerctl", "--list-all"}, 10000, bus->clientEnv())
                                    .value_or("(failed)");
    EXPECT_EQ(players, "plejer\nplejer.instance" + std::to_string(other.pid()) + "\n");
}

// play-pause, next, stop, loop, shuffle, status and metadata over the bus,
// each heard as the matching click would sound; the media keys likewise.
TEST_F(OnTheDesktop, MediaControlsOverTheBusDoWhatTheButtonsDo)
{
    ASSERT_NO_FATAL_FAILURE(start({tone(0, "wav", 1500), tone(1, "mp3", 700)}));
    EXPECT_EQ(ctl({"status"}), "Stopped");

    const Ear::Moment play = ear->moment();
    ctl({"play-pause"});
    const Segment first = ear->nextTone(play);
    ASSERT_EQ(first.tone, 0) << ear->heard();
    EXPECT_LE(first.start - play.sink, frames(kReactMs));
    EXPECT_EQ(ctl({"status"}), "Playing");
    EXPECT_EQ(ctl({"metadata", "title"}), name(0, "wav"));

    const Ear::Moment pause = ear->moment();
    ctl({"play-pause"});
    EXPECT_EQ(ctl({"status"}), "Paused");
    ear->listen(kReactMs + 400);
    ASSERT_TRUE(ear->silent(pause.sink + frames(kReactMs), ear->now())) << "heard while paused: " << ear->heard();
    const Ear::Moment resume = ear->moment();
    ctl({"play-pause"});
    const Segment resumed = ear->nextTone(resume);
    ASSERT_EQ(resumed.tone, 0) << ear->heard();
    EXPECT_LE(resumed.start - resume.sink, frames(kReactMs));

    const Ear::Moment next = ear->moment();
    ctl({"next"});
    const Segment second = ear->nextTone(next);
    ASSERT_EQ(second.tone, 1) << ear->heard();
    EXPECT_LE(second.start - next.sink, frames(kReactMs));
    EXPECT_EQ(ctl({"metadata", "title"}), name(1, "mp3"));

    // LoopStatus Track is "Ponavljaj": the entry comes again.
    ctl({"loop", "Track"});
    EXPECT_EQ(ctl({"loop"}), "Track");
    const Segment again = ear->toneAfter(second);
    ASSERT_EQ(again.tone, 1) << ear->heard();
    ctl({"loop", "Playlist"});
    EXPECT_EQ(ctl({"loop"}), "Playlist");

    const Ear::Moment stop = ear->moment();
    ctl({"stop"});
    EXPECT_EQ(ctl({"status"}), "Stopped");
    ear->listen(1500);
    EXPECT_LE(ear->lastSoundEnd() - stop.sink, frames(kReactMs)) << ear->heard();

    ctl({"shuffle", "On"});
    EXPECT_EQ(ctl({"shuffle"}), "On");

    // XF86AudioPlay with the window focused is Play.
    ASSERT_TRUE(desktop->focus(player->window()));
    const Ear::Moment key = ear->moment();
    ASSERT_TRUE(desktop->key("XF86AudioPlay"));
    const Segment keyed = ear->nextTone(key);
    ASSERT_GE(keyed.tone, 0) << ear->heard();
    EXPECT_LE(keyed.start - key.sink, frames(kReactMs));
    EXPECT_EQ(ctl({"status"}), "Playing");
}

// The user's own click on each box in the window shows on the bus: its
// property reads the new value, and PropertiesChanged announces it.
TEST_F(OnTheDesktop, TheUsersClickOnABoxShowsOnTheBus)
{
    struct Box {
        const char* caption;
        const char* property;
        const char* ctl;                   // playerctl's name of the property
        const char* off;                   // as playerctl prints it
        const char* on;
        const char* announcedOff;          // as dbus-monitor prints it
        const char* announcedOn;
    };
    const Box boxes[] = {
        {"Koristi slucajni izbor", "Shuffle", "shuffle", "Off", "On", "boolean false", "boolean true"},
        {"Ponavljaj", "LoopStatus", "loop", "Playlist", "Track", "string \"Playlist\"", "string \"Track\""},
    };
    ASSERT_NO_FATAL_FAILURE(start({tone(0, "wav", 300)}));
    Announcements announced(*bus, dir.path("announced.log"));
    ASSERT_TRUE(announced.listening(10000)) << announced.text();
    for (const Box& box : boxes) {
        SCOPED_TRACE(box.caption);
        EXPECT_EQ(ctl({box.ctl}), box.off);
        for (const bool checked : {true, false}) {
            ASSERT_TRUE(player->click(box.caption)) << player->why();
            EXPECT_TRUE(announced.waitFor(box.property, checked ? box.announcedOn : box.announcedOff, 5000))
                << "announced:\n" << announced.text();
            EXPECT_EQ(ctl({box.ctl}), checked ? box.on : box.off);
        }
    }
}

// A file that cannot be played, started over the bus, shows its message box
// as the click on Play would; the program goes on.
TEST_F(OnTheDesktop, AnErrorFromTheBusShowsItsBox)
{
    ASSERT_NO_FATAL_FAILURE(start({fixtures::writeBytes(dir.path("broken.mp3"), "this is no sound at all\n")}));
    ctl({"play"});
    const Desktop::Window box = player->waitForOtherWindow(10000);
    ASSERT_NE(box, 0u) << "no message box";
    EXPECT_EQ(desktop->name(box).value_or("(none)"), "plejer");
    ASSERT_TRUE(desktop->focus(box));
    ASSERT_TRUE(desktop->key("Return"));
    EXPECT_TRUE(player->waitForOnlyMainWindow(5000));
    EXPECT_TRUE(player->running());
}

// 101 files on the command line: 100 are listed and the limit's message
// shows once.
TEST_F(OnTheDesktop, TooManyFilesOnTheCommandLineSayItOnce)
{
    std::vector<std::string> files;
    for (int i = 0; i < 101; ++i)
        files.push_back(dir.path("entry " + std::to_string(i) + ".mp3"));
    ASSERT_NO_FATAL_FAILURE(start(files));
    const Desktop::Window box = player->waitForOtherWindow(10000);
    ASSERT_NE(box, 0u) << "no message box";
    ASSERT_TRUE(desktop->focus(box));
    ASSERT_TRUE(desktop->key("Return"));
    ASSERT_TRUE(player->waitForOnlyMainWindow(5000));
    EXPECT_EQ(player->waitForOtherWindow(1500), 0u) << "a second box";
    EXPECT_TRUE(player->running());
}

// --help and --version answer on stdout and end with status 0, an unknown
// option is refused on stderr with status 2, all without a window and
// without handing anything to the Plejer that runs.
TEST_F(OnTheDesktop, OptionsAnswerOnTheTerminalWithoutAWindow)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;   // what the output begins with, what the log holds
    } cases[] = {
        {{"--help"}, 0, "Usage: plejer [OPTION]... [FILE]...\n", ""},
        {{"-h"}, 0, "Usage: plejer", ""},
        {{"--version"}, 0, "plejer " PLEJER_VERSION "\n", ""},
        {{dir.path("a.wav"), "--version"}, 0, "plejer " PLEJER_VERSION "\n", ""},
        {{"--bogus"}, 2, "", "plejer: unknown option '--bogus'"},
        {{"-x", "--help"}, 2, "", "plejer: unknown option '-x'"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const std::string log = dir.path("options" + std::to_string(++run) + ".log");
        testing_support::Launch launch = Player::launchFor(PLEJER_BINARY, desktop->display(), sound->serverString(),
                                                           dir.dir(), log, session(c.arguments));
        launch.stdoutPath = log + ".out";
        testing_support::Process p(launch);
        const std::optional<int> status = p.wait(10000);
        ASSERT_TRUE(status.has_value()) << "still runs";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << "wait status " << *status;
        const auto read = [](const std::string& path) {
            std::ifstream in(path);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        const std::string out = read(launch.stdoutPath), err = read(log);
        EXPECT_EQ(out.substr(0, c.out.size()), c.out) << out;
        if (c.out.empty()) {
            EXPECT_EQ(out, "");
        }
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
    // Nothing was handed over: Play is still disabled, and no box says that
    // "--help" is not found.
    EXPECT_TRUE(player->waitForOnlyMainWindow(1000));
    ASSERT_TRUE(player->click("Play"));
    EXPECT_EQ(player->waitForOtherWindow(1500), 0u) << "the running Plejer was handed an entry";
}

// Names that are not UTF-8 and folders play from the command line and from a
// second launch; "--" ends the options, so that a file named "--x.wav" is
// added. A folder adds what the dialog offers directly inside it, in natural
// order.
TEST_F(OnTheDesktop, NamesThatAreNotUtf8AndFoldersPlayFromTheCommandLine)
{
    std::filesystem::rename(tone(0, "wav", 400), dir.path("caf\xe9.wav"));
    std::filesystem::rename(tone(1, "mp3", 400), dir.path("--x\xff.mp3"));
    std::filesystem::create_directories(dir.path("f\xe9/sub"));
    std::filesystem::rename(tone(2, "wav", 400), dir.path("f\xe9/2.wav"));
    std::filesystem::rename(tone(3, "wav", 400), dir.path("f\xe9/10.wav"));
    fixtures::writeBytes(dir.path("f\xe9/a.txt"), "not audio");
    std::filesystem::copy_file(dir.path("f\xe9/2.wav"), dir.path("f\xe9/sub/1.wav"));
    // Relative names, from the program's working folder.
    ASSERT_NO_FATAL_FAILURE(start({"caf\xe9.wav", "--", "--x\xff.mp3"}));

    testing_support::Process second(Player::launchFor(PLEJER_BINARY, desktop->display(), sound->serverString(),
                                                      dir.dir(), dir.path("second.log"), session({"f\xe9"})));
    const std::optional<int> status = second.wait(15000);
    ASSERT_TRUE(status.has_value()) << "the second launch still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

    const Ear::Moment play = ear->moment();
    ASSERT_TRUE(player->click("Play"));
    Segment s = ear->nextTone(play);
    ASSERT_EQ(s.tone, 0) << ear->heard();
    for (int entry : {1, 2, 3, 0}) {
        s = ear->toneAfter(s);
        ASSERT_EQ(s.tone, entry) << ear->heard();
    }
    EXPECT_EQ(player->waitForOtherWindow(100), 0u) << "a message box";
}

}
