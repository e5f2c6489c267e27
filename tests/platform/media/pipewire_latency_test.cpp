// The native output's block-size hint (AudioOutput::setInteractive) against a
// private PipeWire: what the graph shows of the running stream as the hint
// changes. (The outputs' contract on every setup: output_contract_test.)

#include "platform/media/output/OutputChoice.h"
#include "platform/media/output/PipeWireOutput.h"
#include "tests/support/OutputProbes.h"
#include "tests/support/PipeWireServer.h"
#include "tests/support/Process.h"
#include "tests/support/Retries.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr int kRate = PipeWireOutput::kStreamRate;
constexpr float kAmplitude = 0.5f;
constexpr double kToneHz = 440.0;

// What the graph shows of the player's stream: the block size it asks for
// (node.latency) and its node's state ("running" while it is in the graph).
struct StreamNode {
    std::string latency;
    std::string state;
    int id = -1;
};

std::optional<StreamNode> streamNode(const PipeWireServer& server)
{
    const auto dump = commandOutput({"pw-dump"}, 5000, server.clientEnv());
    if (!dump)
        return std::nullopt;
    for (const auto& value : QJsonDocument::fromJson(QByteArray::fromStdString(*dump)).array()) {
        const QJsonObject info = value.toObject()["info"].toObject();
        const QJsonObject props = info["props"].toObject();
        if (props["application.id"].toString() == kAppId && props["media.class"].toString() == "Stream/Output/Audio")
            return StreamNode{props["node.latency"].toString().toStdString(), info["state"].toString().toStdString(),
                              value.toObject()["id"].toInt(-1)};
    }
    return std::nullopt;
}

// The graph's block size at every cycle from construction to blocks(), as
// its profiler reports them (pw-profiler's fourth column: the cycle's length
// in microseconds).
class GraphBlocks {
public:
    explicit GraphBlocks(const PipeWireServer& server) : m_dir(server.dir() / std::string("profiler"))
    {
        std::filesystem::create_directories(m_dir);
        std::filesystem::remove(m_dir / "profiler.log");
        Launch launch;
        launch.argv = {"pw-profiler", "-o", (m_dir / "profiler.log").string()};
        launch.environment = server.clientEnv();
        launch.workingDirectory = m_dir.string();
        m_profiler = std::make_unique<Process>(launch);
        // Its first report tells that it listens.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (m_profiler->running() && std::filesystem::file_size(m_dir / "profiler.log", m_error) == 0
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }

    std::vector<int> blocks()
    {
        m_profiler->stop(SIGINT, 2000);
        std::vector<int> blocks;
        std::ifstream log(m_dir / "profiler.log");
        for (std::string line; std::getline(log, line);) {
            std::istringstream columns(line);
            double period = 0, end = 0, delay = 0, usecs = 0;
            if (columns >> period >> end >> delay >> usecs)
                blocks.push_back(static_cast<int>(std::lround(usecs * kRate / 1e6)));
        }
        return blocks;
    }

private:
    std::filesystem::path m_dir;
    std::error_code m_error;
    std::unique_ptr<Process> m_profiler;
};

// The hint reaches the stream without a reopen: node.latency changes once
// nothing is heard (never under a playing stream), the graph's block size
// follows while nobody else holds it, and a silent stream stays in the graph
// only while the hint is on.
TEST(PipeWireOutputLatency, TheBlockSizeFollowsTheHintOnTheRunningStream)
{
    if (!PipeWireServer::installed() || findExecutable("pw-dump").empty() || findExecutable("pw-profiler").empty())
        GTEST_SKIP() << "PipeWire or its tools are not installed";
    PipeWireServer server;
    ASSERT_TRUE(server.available()) << server.skipReason();
    FrameSource tone = FrameSource::tone(kRate * 60, kRate, 2, kToneHz, kAmplitude);
    CountingListener listener;
    // As the program makes it: the output that chooses, which passes the
    // hint on to the native one.
    setenv("PLEJER_OUTPUT", "pipewire", 1);
    const std::unique_ptr<AudioOutput> made = makeDesktopOutput();
    AudioOutput& output = *made;
    // A hint before the output is chosen reaches the one chosen.
    output.setInteractive(false);
    output.open({2, kRate}, tone, listener);
    unsetenv("PLEJER_OUTPUT");

    // Waits until the graph shows the stream asking for `block` in `state`.
    auto expectStream = [&](int block, const std::string& state) {
        const std::string latency = std::to_string(block) + "/" + std::to_string(kRate);
        std::optional<StreamNode> node;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((!(node = streamNode(server)) || node->latency != latency || node->state != state)
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(node) << "the player's stream is not in the graph";
        EXPECT_EQ(node->latency, latency);
        EXPECT_EQ(node->state, state);
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        int asked;     // node.latency, in frames
        int graph;     // the graph's block at the end, or 0 where the stream left it
        const char* state;
    };
    const Step steps[] = {
        {"not interactive since before the open, a start", [&] { output.start(); }, 2048, 2048, "running"},
        {"interactive while playing", [&] { output.setInteractive(true); }, 2048, 2048, "running"},
        {"then a drop", [&] { output.drop(); }, 512, 512, "running"},
        {"not interactive while stopped", [&] { output.setInteractive(false); }, 2048, 0, "idle"},
        {"interactive while stopped", [&] { output.setInteractive(true); }, 512, 512, "running"},
        {"a start, not interactive, a drop", [&] { output.start(); output.setInteractive(false); output.drop(); }, 2048, 0, "idle"},
    };
    int before = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        GraphBlocks graph(server);
        step.act();
        std::this_thread::sleep_for(1500ms);
        const std::vector<int> blocks = graph.blocks();
        expectStream(step.asked, step.state);
        if (step.graph == 0)
            continue;
        // The graph goes over to the new size once, and stays there.
        ASSERT_FALSE(blocks.empty()) << "the profiler reported no cycle";
        const auto first = std::find(blocks.begin(), blocks.end(), step.graph);
        ASSERT_NE(first, blocks.end()) << ::testing::PrintToString(blocks);
        EXPECT_TRUE(std::all_of(blocks.begin(), first, [&](int b) { return b == before || before == 0; })
                    && std::all_of(first, blocks.end(), [&](int b) { return b == step.graph; }))
            << "from " << before << " to " << step.graph << ": " << ::testing::PrintToString(blocks);
        before = step.graph;
    }
    output.close();
}

// prepare() sets the stream up before any open: silent in the graph while
// the hint is on, out of it (idle or suspended) and asking for the
// background block size while it is off, as a stopped output's; the open
// and the start after it play on that same stream.
TEST(PipeWireOutputLatency, APreparedStreamWaitsAsAStoppedOneAndPlays)
{
    if (!PipeWireServer::installed() || findExecutable("pw-dump").empty())
        GTEST_SKIP() << "PipeWire or its tools are not installed";
    PipeWireServer server;
    ASSERT_TRUE(server.available()) << server.skipReason();
    struct Row {
        bool interactive;
        const char* latency;
    };
    for (const Row& row : {Row{true, "512/48000"}, Row{false, "2048/48000"}}) {
        SCOPED_TRACE(row.interactive ? "interactive" : "not interactive");
        FrameSource tone = FrameSource::tone(kRate * 60, kRate, 2, kToneHz, kAmplitude);
        CountingListener listener;
        // As the program makes it; the output is chosen at the prepare.
        setenv("PLEJER_OUTPUT", "pipewire", 1);
        const std::unique_ptr<AudioOutput> output = makeDesktopOutput();
        output->setInteractive(row.interactive);
        output->prepare();
        unsetenv("PLEJER_OUTPUT");

        // The graph's view of the stream once it shows it running, or, where
        // it is not to run, half a second on.
        auto stream = [&](bool running) {
            if (!running)
                std::this_thread::sleep_for(500ms);
            std::optional<StreamNode> node;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while ((!(node = streamNode(server)) || (node->state == "running") != running)
                   && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            return node;
        };
        const std::optional<StreamNode> prepared = stream(row.interactive);
        ASSERT_TRUE(prepared) << "prepare() made no stream";
        EXPECT_EQ(prepared->latency, row.latency);
        EXPECT_EQ(prepared->state == "running", row.interactive) << prepared->state;
        if (row.interactive) {
            // The user leaves, and comes back.
            output->setInteractive(false);
            const std::optional<StreamNode> away = stream(false);
            ASSERT_TRUE(away);
            EXPECT_EQ(away->latency, "2048/48000");
            EXPECT_NE(away->state, "running");
            output->setInteractive(true);
        }

        output->open({2, kRate}, tone, listener);
        output->start();
        const auto heardBy = std::chrono::steady_clock::now() + 3s;
        while (output->playedFrames() <= kRate / 10 && std::chrono::steady_clock::now() < heardBy)
            std::this_thread::sleep_for(20ms);
        EXPECT_GT(output->playedFrames(), kRate / 10) << "nothing was heard";
        const std::optional<StreamNode> playing = stream(true);
        ASSERT_TRUE(playing);
        EXPECT_EQ(playing->state, "running");
        EXPECT_EQ(playing->id, prepared->id) << "the open made another stream";
        output->close();
    }
}

// Another client sets the graph's block size under a playing stream: down
// from 2048 to the stream's own 512 and back, three times each. Every frame
// is heard once, in order (a grow leaves silence between them, which is the
// graph's own), where the graph would drop the 1536 frames of the block in
// flight at each shrink.
TEST(PipeWireOutputLatency, AShrinkOfTheGraphUnderAPlayingStreamLosesNoFrame)
{
    if (!PipeWireServer::installed())
        GTEST_SKIP() << "PipeWire is not installed";
    PipeWireServer server(2048);
    ASSERT_TRUE(server.available()) << server.skipReason();
    constexpr int64_t kFrames = 4 * kRate;
    withRetries([&] {
        ASSERT_TRUE(server.forceQuantum(2048));
        FrameSource source(countingFrames(kFrames), 2);
        CountingListener listener;
        PipeWireServer::Recorder recorder(server);
        ASSERT_TRUE(recorder.running());
        PipeWireOutput output;
        output.open({2, kRate}, source, listener);
        output.start();
        for (int k = 0; k < 6; ++k) {
            std::this_thread::sleep_for(400ms);
            ASSERT_TRUE(server.forceQuantum(k % 2 ? 2048 : 0));
        }
        ASSERT_TRUE(listener.waitDrained(1, 10s)) << "the entry did not end";
        // Its last frames, and the recorder's last blocks of 2048, go out.
        std::this_thread::sleep_for(1s);
        output.close();
        const std::vector<float> stereo = recorder.stop();

        const std::vector<int64_t> heard = framesCounted(stereo);   // a grow's silence left out
        ASSERT_FALSE(heard.empty()) << "nothing was heard";
        EXPECT_EQ(heard.front(), 0);
        EXPECT_EQ(heard.back(), kFrames - 1);
        const size_t out = firstOutOfTurn(heard);
        EXPECT_EQ(out, heard.size()) << "frame " << heard[std::min(out, heard.size() - 1)] << " came after "
                                     << (out > 0 ? heard[out - 1] : -1);
    });
}

} // namespace
