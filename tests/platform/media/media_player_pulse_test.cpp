// The media component on the PulseAudio output, against a private server
// whose null sink is recorded: what a listener hears when an entry has ended
// and the next open fails, and across a pause.

#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/core/TMediaPlayer.h"
#include "platform/media/output/PulseOutput.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/PulseServer.h"
#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using testing_support::pump;
using testing_support::waitFor;
using M = TMediaPlayer;

namespace {

constexpr int kRate = 48000; // the sink's: what is written is recorded sample for sample

// The left channel of interleaved stereo samples.
std::vector<float> left(const std::vector<float>& stereo)
{
    std::vector<float> out(stereo.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = stereo[2 * i];
    return out;
}

int64_t lastLoud(const std::vector<float>& s, float threshold = 0.01f)
{
    for (size_t i = s.size(); i-- > 0;)
        if (std::fabs(s[i]) > threshold)
            return static_cast<int64_t>(i);
    return -1;
}

// Runs of loud samples, as [first, last] pairs; quiet stretches shorter than
// `bridge` frames (zero crossings, a fade's last samples) do not split a run.
std::vector<std::pair<int64_t, int64_t>> soundRuns(const std::vector<float>& s, int64_t bridge)
{
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) <= 0.01f)
            continue;
        const auto at = static_cast<int64_t>(i);
        if (!runs.empty() && at - runs.back().second <= bridge)
            runs.back().second = at;
        else
            runs.push_back({at, at});
    }
    return runs;
}

// The playback streams the server has, as `pactl list short sink-inputs` lists them.
int sinkInputs(const PulseServer& server)
{
    const std::string command = "pactl --server=" + server.serverString() + " list short sink-inputs 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(pipe)) != EOF;)
        lines += c == '\n';
    return pclose(pipe) == 0 ? lines : -1;
}

class MediaPlayerOnPulse : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PulseServer::installed())
            GTEST_SKIP() << "pulseaudio is not installed";
        testing_support::app();
        m_server = std::make_unique<PulseServer>();
        ASSERT_TRUE(m_server->available()) << m_server->skipReason();
        m_player = std::make_unique<TMediaPlayer>();
        m_player->setOutputFactory(makePulseOutput);
    }

    // A float WAV at the sink's rate, so that it is heard sample for sample.
    std::string tone(const std::string& name, int64_t frames)
    {
        return fixtures::writeWav(m_dir.path(name), {.sampleRate = kRate, .channels = 2, .frames = frames},
                                  SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    }
    void open(const std::string& path)
    {
        m_player->setFileName(QString::fromStdString(path));
        m_player->Open();
    }

    fixtures::TempDir m_dir;
    std::unique_ptr<PulseServer> m_server;
    std::unique_ptr<TMediaPlayer> m_player;
};

// The end of an entry is reported before its last frames are heard, but they
// are not lost: when the next open fails they play out, and then the stream
// goes.
TEST_F(MediaPlayerOnPulse, AFailedNextOpenLetsTheLastFramesPlayOutAndThenFreesTheStream)
{
    const std::string path = tone("tone.wav", kRate * 300 / 1000);
    const std::vector<float> source = left(fixtures::decodeAll(path));
    const std::string junk = fixtures::writeBytes(m_dir.path("junk.mp3"), std::string(4000, '\x55'));
    PulseServer::Recorder recorder(*m_server);
    ASSERT_TRUE(recorder.running());

    open(path);
    m_player->Play();
    ASSERT_TRUE(waitFor([&] { return m_player->Mode() == M::mpStopped; }, 5000));
    EXPECT_EQ(m_player->Position(), m_player->Length());
    EXPECT_THROW(open(junk), EMCIDeviceError);
    EXPECT_EQ(m_player->Mode(), M::mpNotReady);
    EXPECT_TRUE(waitFor([&] { return sinkInputs(*m_server) == 0; }, 3000)) << "the stream stayed";
    pump(100);
    const std::vector<float> rec = left(recorder.stop());

    // The entry's last 200 ms were heard unchanged, up to its last frame.
    const int64_t offset = lastLoud(rec) - lastLoud(source);
    const auto from = static_cast<int64_t>(source.size()) - kRate / 5;
    ASSERT_GE(offset + from, 0) << "nothing was heard";
    float worst = 0;
    for (int64_t i = from; i < static_cast<int64_t>(source.size()); ++i)
        worst = std::max(worst, std::fabs(rec[static_cast<size_t>(offset + i)] - source[static_cast<size_t>(i)]));
    EXPECT_LT(worst, 1e-4f);
}

// What is heard before a pause and after the resume adds up to the entry:
// the resume goes on where the pause was heard to stop, skipping and
// repeating nothing (beyond the fades and what the recording misses when a
// stream starts).
TEST_F(MediaPlayerOnPulse, PauseAndResumeHearEveryFrameOnce)
{
    const int64_t frames = kRate;
    open(tone("tone.wav", frames));
    PulseServer::Recorder recorder(*m_server);
    ASSERT_TRUE(recorder.running());

    m_player->Play();
    pump(300);
    m_player->Pause();
    ASSERT_EQ(m_player->Mode(), M::mpPaused);
    pump(200);
    m_player->Pause();
    ASSERT_EQ(m_player->Mode(), M::mpPlaying);
    ASSERT_TRUE(waitFor([&] { return m_player->Mode() == M::mpStopped; }, 5000));
    pump(300);
    const std::vector<float> rec = left(recorder.stop());

    const auto runs = soundRuns(rec, kRate / 100);
    ASSERT_EQ(runs.size(), 2u);
    const int64_t heard = runs[0].second - runs[0].first + runs[1].second - runs[1].first;
    EXPECT_NEAR(static_cast<double>(heard), static_cast<double>(frames), kRate * 25.0 / 1000);
}

} // namespace
