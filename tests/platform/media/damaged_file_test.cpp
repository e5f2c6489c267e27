// Damaged files: whatever bytes a file holds, opening and decoding it either
// refuses it with a media error or yields samples within full scale, and
// always comes to an end. Each case damages a valid file in a different,
// reproducible way.

#include "platform/media/decode/DecoderFactory.h"
#include "platform/media/format/EMCIDeviceError.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace fixtures;

struct Source {
    const char* name;
    std::string (*write)(const TempDir&);
};

const Source kSources[] = {
    {"wav", [](const TempDir& d) { return writeWav(d.path("a.wav"), {.frames = 11025}); }},
    {"flac", [](const TempDir& d) { return writeWav(d.path("a.flac"), {.frames = 11025}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16); }},
    {"mp3", [](const TempDir& d) { return writeMp3(d.path("a.mp3"), {.frames = 11025}); }},
    {"vbr mp3", [](const TempDir& d) { return writeMp3(d.path("v.mp3"), {.frames = 11025}, true); }},
};

// The name the damaged file has on disk; a refusal must show it.
constexpr const char* kDamagedName = "hurt file.bin";

// Opens and decodes to the end, failing when a sample leaves full scale or
// the decoder goes on past any sensible number of frames for the file's size.
// A refusal names the file and says what is wrong with it in one of the
// decoders' own texts.
void decodeDamaged(const std::string& path, size_t bytes)
{
    std::unique_ptr<Decoder> decoder;
    try {
        decoder = openDecoder(path);
    } catch (const EMCIDeviceError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(kDamagedName), std::string::npos) << text;
        bool says = false;
        for (const char* why : {"is not an audio file", "holds no audio data", "the audio data is damaged",
                                "unsupported format", "unsupported sample rate", "cannot return to the start",
                                "is not supported"})
            says = says || text.find(why) != std::string::npos;
        EXPECT_TRUE(says) << text;
        EXPECT_EQ(text.find("possibly a pipe"), std::string::npos) << text;
        return;
    }
    const AudioFormat f = decoder->format();
    ASSERT_GE(f.channels, 1);
    ASSERT_LE(f.channels, kMaxChannels);
    std::vector<float> buffer(size_t(1024) * f.channels);
    int64_t total = 0;
    // No file of this size can honestly hold more than this many frames.
    const int64_t bound = int64_t(bytes) * 1000 + 1'000'000;
    for (;;) {
        const Decoder::ReadResult r = decoder->read(buffer.data(), 1024);
        ASSERT_GE(r.frames, 0);
        ASSERT_LE(r.frames, 1024);
        for (int64_t i = 0; i < r.frames * f.channels; ++i)
            ASSERT_LE(std::fabs(buffer[size_t(i)]), 1.0f);
        total += r.frames;
        ASSERT_LT(total, bound) << "decoding never ends";
        if (r.status != Decoder::Status::Ok)
            break;
    }
    decoder->seek(0);
}

TEST(DamagedFiles, AreRefusedOrDecodeWithinFullScale)
{
    TempDir dir;
    for (const Source& source : kSources) {
        const std::string original = readBytes(source.write(dir));
        std::mt19937 random(2026);
        for (int round = 0; round < 60; ++round) {
            std::string bytes = original;
            switch (round % 4) {
            case 0:   // a few bytes overwritten anywhere, headers included
                for (int i = 0; i < 8; ++i)
                    bytes[random() % bytes.size()] = char(random());
                break;
            case 1:   // cut short at some point
                bytes.resize(random() % bytes.size());
                break;
            case 2:   // a run of garbage in the middle
                for (size_t i = random() % bytes.size(), n = 0; i < bytes.size() && n < 400; ++i, ++n)
                    bytes[i] = char(random());
                break;
            case 3:   // the header's fields scrambled
                for (size_t i = 0; i < std::min<size_t>(bytes.size(), 64); ++i)
                    if (random() % 3 == 0)
                        bytes[i] = char(random());
                break;
            }
            SCOPED_TRACE(std::string(source.name) + " round " + std::to_string(round));
            const std::string path = writeBytes(dir.path(kDamagedName), bytes);
            decodeDamaged(path, bytes.size());
        }
    }
}

}
