// The fade-out every drop ends in, on blocks of samples, without a server.

#include "platform/media/output/Fade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct FadeCase {
    const char* name;
    int channels;
    int64_t frames;      // of the block handed to the fade
    int64_t fadeFrames;  // of the fade
};

// Full-level blocks: every sample is 1, so the block shows the gain itself.
class FadeTable : public ::testing::TestWithParam<FadeCase> {};

TEST_P(FadeTable, FallsInEqualStepsFromBelowFullLevelToSilence)
{
    const FadeCase c = GetParam();
    std::vector<float> block(size_t(c.frames * c.channels), 1.f);
    fadeOut(block.data(), c.frames, c.channels, c.fadeFrames);
    const float step = 1.f / float(c.fadeFrames + 1);
    float previous = 1.f;
    for (int64_t f = 0; f < c.frames; ++f) {
        const float gain = block[size_t(f * c.channels)];
        for (int ch = 1; ch < c.channels; ++ch)
            ASSERT_EQ(block[size_t(f * c.channels + ch)], gain) << "frame " << f << " channel " << ch;
        if (f < c.fadeFrames) {
            EXPECT_NEAR(previous - gain, step, 1e-6) << "frame " << f;
            EXPECT_GT(gain, 0.f) << "frame " << f;
        } else {
            EXPECT_EQ(gain, 0.f) << "frame " << f << " lies after the fade";
        }
        previous = gain;
    }
    // A whole fade ends one step above silence, so the step to what follows
    // (silence) is no larger than the others.
    if (c.frames >= c.fadeFrames) {
        EXPECT_NEAR(block[size_t((c.fadeFrames - 1) * c.channels)], step, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, FadeTable,
                         ::testing::Values(FadeCase{"StereoWhole", 2, 240, 240},
                                           FadeCase{"MonoLongerThanTheFade", 1, 300, 240},
                                           FadeCase{"EightChannelsShortBlock", 8, 17, 240},
                                           FadeCase{"OneFrameFade", 2, 3, 1},
                                           FadeCase{"SingleFrameBlock", 6, 1, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a real signal, no step between two samples exceeds the signal's own
// steepest step plus the fade's.
TEST(Fade, NoStepAboveTheSignalsOwnPlusTheFadesOnASine)
{
    const int rate = 48000;
    const int64_t fadeFrames = rate * 5 / 1000;
    const double amplitude = 0.9, hz = 1000;
    std::vector<float> block(size_t(fadeFrames + 50));
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate + 1.0));
    const float before = float(amplitude * std::sin(2 * M_PI * hz * -1.0 / rate + 1.0));
    fadeOut(block.data(), int64_t(block.size()), 1, fadeFrames);
    const double ownStep = 2 * M_PI * hz / rate * amplitude;
    const double fadeStep = amplitude / double(fadeFrames + 1);
    float previous = before;
    for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_LE(std::fabs(block[i] - previous), ownStep + fadeStep + 1e-6) << "sample " << i;
        previous = block[i];
    }
}

}
