// Which output the player takes, on a private PipeWire, without one, with a
// hung one, and when PLEJER_OUTPUT says; and what the native stream tells
// the desktop about itself.

#include "platform/media/output/OutputChoice.h"
#include "platform/media/output/PipeWireOutput.h"
#include "tests/support/OutputProbes.h"
#include "tests/support/PipeWireServer.h"
#include "tests/support/PulseServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Sets (or, with nullopt, removes) a variable for its scope.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the string
    // literals used here do.
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name)
    {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // getenv returned. A variable that was unset leaves m_old empty, and the destructor then
        // removes it again instead of leaving it set to an empty string.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// GoogleTest builds a new fixture for each test, so a daemon paused in one test is not the daemon
// the next one meets.
class OutputChoiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PipeWireServer::installed() || !PulseServer::installed())
            GTEST_SKIP() << "PipeWire or PulseAudio is not installed";
        m_server = std::make_unique<PipeWireServer>();
        ASSERT_TRUE(m_server->available()) << m_server->skipReason();
        // Both servers run; PULSE_SERVER now names PulseAudio's.
        m_pulse = std::make_unique<PulseServer>();
        ASSERT_TRUE(m_pulse->available()) << m_pulse->skipReason();
        // Kept because the table test points this variable elsewhere and needs the real directory
        // back for the cases with a daemon. It must be set by now: a std::string cannot be
        // assigned from a null pointer.
        m_pipewireDir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    }

    // Which server the desktop's output plays to: it opens and starts a tone
    // and asks both servers who has the stream.
    std::string whoPlays()
    {
        auto output = makeDesktopOutput();
        // 96000 frames at 48 kHz last 2 s. After the 100 ms wait about 1.9 s remain for both
        // listings, which have to run before close while the stream still exists.
        FrameSource tone = FrameSource::tone(48000 * 2, 48000, 2, 440.0);
        CountingListener listener;
        try {
            output->open({2, 48000}, tone, listener);
        } catch (const OutputError&) {
            return "nobody";
        }
        output->start();
        std::this_thread::sleep_for(100ms);
        // A command that fails or times out yields an empty string, which counts as no stream on
        // that server.
        const auto inputs = commandOutput({"pactl", "--server=" + m_pulse->serverString(), "list", "sink-inputs",
                                           "short"}, 5000).value_or("");
        const auto dump = commandOutput({"pw-dump"}, 5000, m_server->clientEnv()).value_or("");
        output->close();
        // Any sink input counts as ours, so this relies on the private PulseAudio having no other
        // client. The PipeWire side looks for the node's name instead.
        const bool pulse = !inputs.empty();
        const bool native = dump.find(R"("node.name": "Plejer")") != std::string::npos;
        // Equal flags mean that both servers have the stream or neither does. The text returned
        // then matches no expected value, so the case fails and shows why.
        return pulse == native ? "both or neither" : pulse ? "pulse" : "pipewire";
    }

    std::unique_ptr<PipeWireServer> m_server;
    std::unique_ptr<PulseServer> m_pulse;
    std::string m_pipewireDir;
};

TEST_F(OutputChoiceTest, TakesPipeWireWhenItAnswersAndPulseOtherwiseUnlessTold)
{
    struct Case {
        const char* what;
        std::optional<std::string> variable;
        bool daemon;
        const char* plays;
    };
    const Case cases[] = {
        {"a daemon answers", std::nullopt, true, "pipewire"},
        {"no daemon", std::nullopt, false, "pulse"},
        {"told pulse", "pulse", true, "pulse"},
        {"told pipewire", "pipewire", true, "pipewire"},
        {"told pipewire, no daemon", "pipewire", false, "nobody"},
        {"an unknown value", "alsa", true, "pipewire"},
    };
    for (const Case& c : cases) {
        ScopedEnv variable("PLEJER_OUTPUT", c.variable);
        // The daemon keeps running throughout; a directory that does not exist merely hides it
        // from the client. Both variables are restored at the end of each pass, before the next
        // case sets its own.
        ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR",
                          c.daemon ? m_pipewireDir : std::string("/nonexistent/plejer-runtime"));
        // The kind is the choice, not the success: told pipewire with no daemon, the kind is still
        // PipeWire although nobody plays.
        EXPECT_EQ(desktopOutputKind() == OutputKind::PipeWire, std::string(c.plays) != "pulse") << c.what;
        EXPECT_EQ(whoPlays(), c.plays) << c.what;
    }
}

// A daemon that accepted the connection and never answers: the output falls
// back to PulseAudio within a bounded time.
TEST_F(OutputChoiceTest, AHungDaemonLeavesItToPulseAudio)
{
    ScopedEnv variable("PLEJER_OUTPUT", std::nullopt);
    m_server->pause();
    const auto begin = std::chrono::steady_clock::now();
    auto output = makeDesktopOutput();
    // Construction must not wait for the daemon; any waiting belongs to open, which is timed
    // below.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20ms) << "making the output waited";
    FrameSource tone = FrameSource::tone(4800, 48000, 2, 440.0);
    CountingListener listener;
    output->open({2, 48000}, tone, listener);
    // Taken before start, so the 100 ms tone and its draining do not count towards the 3 s limit.
    const auto took = std::chrono::steady_clock::now() - begin;
    output->start();
    EXPECT_TRUE(listener.waitDrained(1, 5s)) << "PulseAudio did not play it";
    output->close();
    m_server->resume();
    EXPECT_LT(took, 3s);
}

TEST_F(OutputChoiceTest, TheStreamNamesThePlayerAndTheEntry)
{
    const auto dump = [&] {
        return commandOutput({"pw-dump"}, 5000, m_server->clientEnv()).value_or("");
    };
    PipeWireOutput output;
    FrameSource tone = FrameSource::tone(48000, 48000, 2, 440.0);
    CountingListener listener;
    // Set before open, so the name must be kept until there is a stream to carry it; the second
    // name below arrives while the stream is running.
    output.setMediaName("first entry.wav");
    output.open({2, 48000}, tone, listener);
    output.start();
    std::this_thread::sleep_for(200ms);
    const std::string before = dump();
    for (const char* property : {R"("media.role": "Music")", R"("application.name": "Plejer")",
                                 R"("application.id": "org.plejer.Plejer")",
                                 R"("application.icon-name": "org.plejer.Plejer")",
                                 R"("media.name": "first entry.wav")"})
        EXPECT_NE(before.find(property), std::string::npos) << property;

    output.setMediaName("second.mp3");
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::string after;
    // The new name may take a while to show up, so the dump is polled. Each pass takes a dump
    // before looking at the clock, so at least one is made and the check below sees the latest.
    while ((after = dump()).find(R"("media.name": "second.mp3")") == std::string::npos
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(after.find(R"("media.name": "second.mp3")"), std::string::npos);
    output.close();
}

} // namespace
