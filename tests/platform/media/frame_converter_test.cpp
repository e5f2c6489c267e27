// The converter of the native output's stream: whatever runs it is fed in
// (one frame at a time, odd lengths, its longest), it gives the same frames,
// as many as the entry's length at the stream's rate, and nothing more.

#include "platform/media/output/FrameConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kStreamRate = 48000;

struct Case {
    int rate;
    int channels;
    int64_t frames;
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.frames << " frames, " << c.channels << " ch at " << c.rate << " Hz";
}

// A different slow sine on every channel.
std::vector<float> signal(const Case& c)
{
    std::vector<float> s(static_cast<size_t>(c.frames * c.channels));
    for (int64_t i = 0; i < c.frames; ++i)
        for (int ch = 0; ch < c.channels; ++ch)
            s[static_cast<size_t>(i * c.channels + ch)] =
                0.4f * static_cast<float>(std::sin(2 * M_PI * (110.0 + 37.0 * ch) * static_cast<double>(i) / c.rate));
    return s;
}

// Converts `input` in runs whose lengths cycle through `runs` (clamped to
// what the converter takes), then drains it.
std::vector<float> convert(const Case& c, const std::vector<float>& input, const std::vector<int64_t>& runs)
{
    FrameConverter converter({c.channels, c.rate}, kStreamRate);
    const int64_t capacity = 65536;
    std::vector<float> out, block(static_cast<size_t>(capacity) * FrameConverter::kOutputChannels);
    auto keep = [&](int64_t n) {
        out.insert(out.end(), block.begin(), block.begin() + n * FrameConverter::kOutputChannels);
    };
    size_t k = 0;
    for (int64_t at = 0; at < c.frames;) {
        const int64_t n = std::min({runs[k++ % runs.size()], converter.maxInputFrames(), c.frames - at});
        keep(converter.convert(input.data() + at * c.channels, n, block.data(), capacity));
        at += n;
    }
    for (int64_t n; (n = converter.finish(block.data(), capacity)) > 0;)
        keep(n);
    return out;
}

TEST(FrameConverter, GivesTheSameFramesHoweverItIsFedAndTheEntrysLengthAtTheStreamRate)
{
    const Case cases[] = {
        {48000, 2, 30000}, {48000, 1, 7001},  {44100, 2, 44100}, {8000, 1, 9000},
        {22050, 2, 5},     {96000, 6, 50000}, {192000, 8, 100000}, {11025, 3, 1},
    };
    const std::vector<std::vector<int64_t>> feeds = {{1}, {7, 333, 1, 4096, 1000}, {4096}, {1 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c);
        const std::vector<float> input = signal(c);
        const std::vector<float> reference = convert(c, input, feeds.back());
        const FrameConverter probe({c.channels, c.rate}, kStreamRate);
        EXPECT_EQ(static_cast<int64_t>(reference.size()) / FrameConverter::kOutputChannels,
                  probe.toOutputFrames(c.frames));
        for (size_t f = 0; f + 1 < feeds.size(); ++f) {
            const std::vector<float> out = convert(c, input, feeds[f]);
            ASSERT_EQ(out.size(), reference.size()) << "feed " << f;
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], reference[i]) << "feed " << f << ", sample " << i;
        }
        // An entry at the stream's format passes through sample for sample.
        if (c.rate == kStreamRate && c.channels == 2) {
            EXPECT_EQ(reference, input);
        }
    }
}

} // namespace
