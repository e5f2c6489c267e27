// Files as users have them, made by the tools they come from: each decodes
// to what the reference decoder for its kind decodes, within the row's
// bound, or is refused with a text that names what it is; those whose
// resume is at risk resume where they were paused.

#include "platform/media/format/AudioFormat.h"
#include "platform/media/decode/DecoderFactory.h"
#include "platform/media/format/EMCIDeviceError.h"
#include "tests/support/NullOutput.h"
#include "platform/media/core/TMediaPlayer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/RealWorldFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace fixtures;
using M = TMediaPlayer;

namespace {

std::string expectedText(const RealWorldRow& row)
{
    std::string text = row.refusal;
    const size_t at = text.find('%');
    return at == std::string::npos ? text : text.replace(at, 1, row.fileName);
}

class RealWorld : public ::testing::TestWithParam<RealWorldRow> {};

TEST_P(RealWorld, DecodesAsTheReferenceOrNamesWhatItIs)
{
    const RealWorldRow& row = GetParam();
    TempDir dir;
    const std::string path = dir.path(row.fileName);
    row.make(path);

    if (!row.refusal.empty()) {
        try {
            openDecoder(path);
            FAIL() << "opened " << path;
        } catch (const EMCIDeviceError& error) {
            EXPECT_EQ(std::string(error.what()), expectedText(row));
        }
        return;
    }
    const std::unique_ptr<Decoder> decoder = openDecoder(path);
    EXPECT_EQ(decoder->format().channels, row.format.channels);
    EXPECT_EQ(decoder->format().sampleRate, row.format.sampleRate);
    const int64_t length = decoder->lengthFrames();
    const std::vector<float> decoded = decodeAll(path);
    const std::vector<float> reference = row.reference(path);
    const size_t channels = size_t(row.format.channels);
    ASSERT_GE(reference.size(), size_t(row.dropAtEnd) * channels);
    EXPECT_EQ(int64_t(decoded.size() / channels), int64_t(reference.size() / channels) - row.dropAtEnd);
    EXPECT_EQ(length, int64_t(decoded.size() / channels)) << "the length told at open";
    double worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < std::min(decoded.size(), reference.size()); ++i) {
        const double error = std::fabs(double(decoded[i]) - double(reference[i]));
        if (error > worst) {
            worst = error;
            worstAt = i / channels;
        }
    }
    EXPECT_LE(worst, row.maxError) << "at frame " << worstAt;
}

// Through the media component on the null output: played, paused a third
// of the way in and resumed with Pause again, paused two thirds in and
// resumed with Play, the file plays on from each paused frame to its end,
// which it reaches with success: what was heard is every decoded frame
// once, in order, faded only around the pauses.
class RealWorldResume : public ::testing::TestWithParam<RealWorldRow> {};

TEST_P(RealWorldResume, ResumesWithPauseOrPlayAtThePausedFrame)
{
    const RealWorldRow& row = GetParam();
    testing_support::app();
    TempDir dir;
    const std::string path = dir.path(row.fileName);
    row.make(path);
    const std::vector<float> decoded = decodeAll(path);
    const size_t channels = size_t(row.format.channels);
    const size_t frames = decoded.size() / channels;

    auto control = std::make_shared<NullOutput::Control>();
    control->record = true;
    control->speedup = 8;
    TMediaPlayer player;
    player.setOutputFactory(nullOutputFactory(control));
    std::vector<M::TMPNotifyValues> notes;
    player.OnNotify = [&](TObject*) { notes.push_back(player.NotifyValue()); };
    player.setFileName(QString::fromStdString(path));
    player.Open();
    player.Play();
    std::vector<float> heard;
    const auto take = [&] {
        const std::vector<float> part = control->takeRendered();
        heard.insert(heard.end(), part.begin(), part.end());
    };
    std::vector<size_t> pausedAt;
    for (int pause = 1; pause <= 2; ++pause) {
        ASSERT_TRUE(testing_support::waitFor(
            [&] {
                take();
                return heard.size() >= decoded.size() * size_t(pause) / 3;
            },
            20000));
        player.Pause();
        ASSERT_EQ(player.Mode(), M::mpPaused);
        // The output fades out on its own thread.
        ASSERT_TRUE(testing_support::waitFor([&] { return control->dropped == pause; }, 2000));
        take();
        pausedAt.push_back(heard.size() / channels);
        if (pause == 1)
            player.Pause();
        else
            player.Play();
        EXPECT_EQ(player.Mode(), M::mpPlaying);
    }
    ASSERT_TRUE(testing_support::waitFor([&] { return player.Mode() == M::mpStopped; }, 30000));
    testing_support::pump(20);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), M::nvSuccessful);
    take();

    ASSERT_EQ(heard.size() / channels, frames) << "paused at frames " << pausedAt[0] << " and " << pausedAt[1];
    // Around a pause: the fade out, the fade in, and the output period in
    // which the pause fell.
    const size_t around = size_t(row.format.sampleRate) * (2 * NullOutput::kFadeMs + NullOutput::kPeriodMs) / 1000 + 1;
    for (size_t f = 0; f < frames; ++f) {
        const bool nearPause = std::any_of(pausedAt.begin(), pausedAt.end(),
                                           [&](size_t p) { return f + around >= p && f < p + around; });
        for (size_t c = 0; c < channels; ++c) {
            const size_t i = f * channels + c;
            if (nearPause)
                ASSERT_LE(std::fabs(heard[i]), std::fabs(decoded[i]) + 1e-6f) << "frame " << f;
            else
                ASSERT_NEAR(heard[i], decoded[i], 1e-6)
                    << "frame " << f << ", paused at " << pausedAt[0] << " and " << pausedAt[1];
        }
    }
}

// The rows whose resume is at risk.
std::vector<RealWorldRow> resumeRows()
{
    std::vector<RealWorldRow> rows;
    for (const RealWorldRow& row : realWorldFiles()) {
        if (row.pauseAndResume)
            rows.push_back(row);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Files, RealWorld, ::testing::ValuesIn(realWorldFiles()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Files, RealWorldResume, ::testing::ValuesIn(resumeRows()),
                         [](const auto& info) { return info.param.name; });

} // namespace
