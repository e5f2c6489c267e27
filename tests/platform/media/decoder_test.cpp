// Decoders: length, content, seeking and refusals for the files a user may
// pick, all made at test time.

#include "platform/media/AudioFormat.h"
#include "platform/media/Decoder.h"
#include "platform/media/EMCIDeviceError.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace fixtures;

namespace {

constexpr int64_t kMp3FrameSamples = 1152;

std::string le16(int v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(int(v & 0xFFFF)) + le16(int(v >> 16)); }

// A WAV whose fmt chunk is WAVE_FORMAT_MPEGLAYER3 and whose data chunk holds
// the bytes of an MP3 file.
std::string writeMp3InWav(const std::string& path, const Tone& tone)
{
    const std::string mp3 = readBytes(writeMp3(path + ".tmp.mp3", tone));
    std::remove((path + ".tmp.mp3").c_str());
    std::string fmt = le16(0x0055) + le16(tone.channels) + le32(uint32_t(tone.sampleRate)) + le32(16000)
        + le16(1) + le16(0);
    // MPEGLAYER3WAVEFORMAT's extra bytes: wID, fdwFlags, nBlockSize, nFramesPerBlock, nCodecDelay.
    fmt += le16(12) + le16(1) + le32(2) + le16(418) + le16(1) + le16(1393);
    std::string body = "WAVE";
    body += "fmt " + le32(uint32_t(fmt.size())) + fmt;
    body += "fact" + le32(4) + le32(uint32_t(tone.frames));
    body += "data" + le32(uint32_t(mp3.size())) + mp3;
    if (mp3.size() % 2)
        body += '\0';
    return writeBytes(path, "RIFF" + le32(uint32_t(body.size())) + body);
}

// A FLAC file whose STREAMINFO gives no total sample count.
std::string id3Tag(size_t payload)
{
    std::string tag = "ID3";
    tag += {char(4), char(0), char(0)};
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += char((payload >> shift) & 0x7F);
    return tag + std::string(payload, '\0');
}

// Runs openDecoder on another thread and ends the whole test program with a
// failure when it has not returned within 10 s, so that an open that blocks
// (on a pipe) cannot hang the run. Rethrows what openDecoder threw.
void openWithinBound(const std::string& path)
{
    auto result = std::make_shared<std::promise<void>>();
    std::future<void> done = result->get_future();
    std::thread([path, result] {
        try {
            openDecoder(path);
            result->set_value();
        } catch (...) {
            result->set_exception(std::current_exception());
        }
    }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "openDecoder(%s) did not return within 10 s\n", path.c_str());
        std::_Exit(1);
    }
    done.get();
}

// ---------------------------------------------------------------- lengths

struct LengthCase {
    const char* name;
    Tone tone;
    std::function<std::string(const TempDir&, const Tone&)> make;
    // How lengthFrames() relates to the tone's frame count.
    enum Expect { Exact, Padded, Unknown, Truncated } expect;
    // Largest difference from the written samples; < 0: not compared.
    double maxError;
};

Tone tone(int rate, int channels, double seconds)
{
    Tone t;
    t.sampleRate = rate;
    t.channels = channels;
    t.frames = int64_t(rate * seconds);
    return t;
}

std::ostream& operator<<(std::ostream& out, const LengthCase& c) { return out << c.name; }

class DecoderLength : public ::testing::TestWithParam<LengthCase> {};

// The decoders deliver as many frames as lengthFrames() tells, and those are
// the written samples. For MP3 written by libsndfile, the Info frame's LAME
// tag lets libmpg123 trim encoder delay and padding, so the length is exact
// and the samples line up with the source within the codec's error.
TEST_P(DecoderLength, DeliversTheFramesItsLengthTells)
{
    const LengthCase& c = GetParam();
    TempDir dir;
    const std::string path = c.make(dir, c.tone);
    const std::unique_ptr<Decoder> decoder = openDecoder(path);
    EXPECT_EQ(decoder->format().channels, c.tone.channels);
    EXPECT_EQ(decoder->format().sampleRate, c.tone.sampleRate);
    const int64_t length = decoder->lengthFrames();

    const std::vector<float> samples = decodeAll(path);
    const int64_t decoded = int64_t(samples.size()) / c.tone.channels;
    switch (c.expect) {
    case LengthCase::Exact:
        EXPECT_EQ(length, c.tone.frames);
        EXPECT_EQ(decoded, c.tone.frames);
        break;
    case LengthCase::Padded:
        // Without the Info frame nothing tells the encoder delay (576 + the
        // decoder's 529 samples) or the padding of the last frame (less than
        // one frame of 1152 or, for MPEG-2, 576 samples), so gapless trimming
        // cannot remove them: less than two MPEG-1 frames more than written.
        EXPECT_EQ(length, decoded);
        EXPECT_GE(length, c.tone.frames);
        EXPECT_LT(length, c.tone.frames + 2 * kMp3FrameSamples);
        break;
    case LengthCase::Unknown:
        EXPECT_EQ(length, Decoder::kUnknownLength);
        EXPECT_EQ(decoded, c.tone.frames);
        break;
    case LengthCase::Truncated:
        // The Info frame claims the whole tone; the length is what decoding
        // the remaining half really yields.
        EXPECT_EQ(length, decoded);
        EXPECT_GT(decoded, c.tone.frames * 4 / 10);
        EXPECT_LT(decoded, c.tone.frames * 6 / 10);
        break;
    }

    if (c.maxError >= 0) {
        const std::vector<float> written = toneSamples(c.tone);
        ASSERT_EQ(samples.size(), written.size());
        double worst = 0;
        for (size_t i = 0; i < samples.size(); ++i)
            worst = std::max(worst, double(std::fabs(samples[i] - written[i])));
        EXPECT_LE(worst, c.maxError);
    }
}

const auto wavAs = [](int format, const char* name) {
    return [format, name](const TempDir& dir, const Tone& t) { return writeWav(dir.path(name), t, format); };
};

INSTANTIATE_TEST_SUITE_P(
    Files, DecoderLength,
    ::testing::Values(
        LengthCase{"Wav16", tone(44100, 2, 1.0), wavAs(SF_FORMAT_WAV | SF_FORMAT_PCM_16, "a.wav"), LengthCase::Exact,
                   1.0 / 32767},
        LengthCase{"WavFloat", tone(44100, 2, 1.0), wavAs(SF_FORMAT_WAV | SF_FORMAT_FLOAT, "a.wav"),
                   LengthCase::Exact, 0.0},
        LengthCase{"Wav24Mono48k", tone(48000, 1, 1.0), wavAs(SF_FORMAT_WAV | SF_FORMAT_PCM_24, "a.wav"),
                   LengthCase::Exact, 1.0 / 8388607},
        LengthCase{"FlacNamedMp3", tone(44100, 2, 1.0), wavAs(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac.mp3"),
                   LengthCase::Exact, 1.0 / 32767},
        LengthCase{"FlacWithoutLength", tone(44100, 2, 1.0),
                   [](const TempDir& dir, const Tone& t) { return writeFlacWithoutLength(dir.path("a.flac"), t); },
                   LengthCase::Unknown, 1.0 / 32767},
        LengthCase{"Mp3Cbr", tone(44100, 2, 2.0),
                   [](const TempDir& dir, const Tone& t) { return writeMp3(dir.path("a.mp3"), t); },
                   LengthCase::Exact, 0.05},
        // MPEG-2: at this rate LAME's CBR frames (104 bytes) are too small
        // for an Info frame and the LAME tag, so none is written.
        LengthCase{"Mp3CbrMono22kWithoutInfo", tone(22050, 1, 2.0),
                   [](const TempDir& dir, const Tone& t) { return writeMp3(dir.path("a.mp3"), t); },
                   LengthCase::Padded, -1},
        LengthCase{"Mp3VbrMono22k", tone(22050, 1, 2.0),
                   [](const TempDir& dir, const Tone& t) { return writeMp3(dir.path("a.mp3"), t, true); },
                   LengthCase::Exact, 0.05},
        LengthCase{"Mp3VbrWithXing", tone(44100, 2, 2.0),
                   [](const TempDir& dir, const Tone& t) { return writeMp3(dir.path("a.mp3"), t, true); },
                   LengthCase::Exact, 0.05},
        LengthCase{"Mp3VbrWithoutXing", tone(44100, 2, 3.0),
                   [](const TempDir& dir, const Tone& t) { return writeVbrMp3WithoutXing(dir.path("a.mp3"), t); },
                   LengthCase::Padded, -1},
        LengthCase{"Mp3NamedWav", tone(44100, 2, 2.0),
                   [](const TempDir& dir, const Tone& t) { return writeMp3(dir.path("mp3.wav"), t); },
                   LengthCase::Exact, 0.05},
        LengthCase{"Mp3InsideWav", tone(44100, 2, 2.0),
                   [](const TempDir& dir, const Tone& t) { return writeMp3InWav(dir.path("a.wav"), t); },
                   LengthCase::Exact, 0.05},
        LengthCase{"Mp3CbrTruncated", tone(44100, 2, 3.0),
                   [](const TempDir& dir, const Tone& t) { return writeTruncatedMp3(dir.path("a.mp3"), t); },
                   LengthCase::Truncated, -1},
        LengthCase{"Mp3VbrTruncated", tone(44100, 2, 3.0),
                   [](const TempDir& dir, const Tone& t) { return writeTruncatedMp3(dir.path("a.mp3"), t, true); },
                   LengthCase::Truncated, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals

struct BadFile {
    const char* name;
    const char* fileName;
    std::function<void(const std::string& path)> make; // empty: the path does not exist
    const char* phrase;                                 // the error text contains it
};

std::ostream& operator<<(std::ostream& out, const BadFile& c) { return out << c.name; }

class DecoderRefuses : public ::testing::TestWithParam<BadFile> {};

TEST_P(DecoderRefuses, WithATextThatSaysWhy)
{
    const BadFile& c = GetParam();
    TempDir dir;
    const std::string path = dir.path(c.fileName);
    if (std::string(c.phrase) == "permission denied" && geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    if (c.make)
        c.make(path);
    try {
        openWithinBound(path);
        FAIL() << "opened " << path;
    } catch (const EMCIDeviceError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(c.phrase), std::string::npos) << text;
        EXPECT_NE(text.find(c.fileName), std::string::npos) << text;
        EXPECT_EQ(text.find("possibly a pipe"), std::string::npos) << text;
    }
}

void writeTone(const std::string& path, int rate, int channels, int64_t frames)
{
    Tone t;
    t.sampleRate = rate;
    t.channels = channels;
    t.frames = frames;
    writeWav(path, t);
}

std::string randomBytes(size_t size)
{
    std::mt19937 random(12345);
    std::string bytes(size, '\0');
    for (char& b : bytes)
        b = char(random());
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecoderRefuses,
    ::testing::Values(
        BadFile{"EmptyFile", "empty.mp3", [](const std::string& p) { writeBytes(p, ""); }, "no audio data"},
        BadFile{"Id3TagOnly", "tag.mp3", [](const std::string& p) { writeBytes(p, id3Tag(300)); }, "no audio data"},
        BadFile{"RandomBytes", "noise.mp3", [](const std::string& p) { writeBytes(p, randomBytes(65536)); },
                "not an audio file"},
        BadFile{"Id3ThenRandomBytes", "noise2.mp3",
                [](const std::string& p) { writeBytes(p, id3Tag(100) + randomBytes(4096)); }, "not an audio file"},
        BadFile{"HeaderOnlyWav", "header.wav", [](const std::string& p) { writeTone(p, 44100, 2, 0); },
                "no audio data"},
        BadFile{"Fifo", "fifo.wav", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                "not an audio file"},
        BadFile{"Directory", "folder.mp3", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
                "not an audio file"},
        BadFile{"NineChannels", "nine.wav", [](const std::string& p) { writeTone(p, 44100, 9, 100); },
                "unsupported format: 9 channels"},
        BadFile{"ThousandChannels", "many.wav", [](const std::string& p) { writeTone(p, 44100, 1024, 10); },
                "unsupported format: 1024 channels"},
        BadFile{"OneHertz", "slow.wav", [](const std::string& p) { writeTone(p, 1, 1, 10); },
                "unsupported sample rate: 1 Hz"},
        BadFile{"TooFast", "fast.wav", [](const std::string& p) { writeTone(p, 768000, 1, 100); },
                "unsupported sample rate: 768000 Hz"},
        BadFile{"Missing", "missing.wav", nullptr, "file not found"},
        BadFile{"Unreadable", "locked.wav",
                [](const std::string& p) {
                    writeTone(p, 44100, 2, 100);
                    ASSERT_EQ(chmod(p.c_str(), 0), 0);
                },
                "permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- samples

// libmpg123 decodes a clipped, full-scale tone to floats that overshoot 1;
// they are clamped, and nothing wraps around as integer reads would.
TEST(DecoderSamples, LoudMp3StaysInRangeWithoutWrapAround)
{
    TempDir dir;
    Tone loud = tone(44100, 2, 1.0);
    loud.amplitude = 3.0; // clipped to a square-ish wave at full scale
    for (bool vbr : {false, true}) {
        SCOPED_TRACE(vbr ? "VBR" : "CBR");
        const std::vector<float> samples = decodeAll(writeMp3(dir.path("loud.mp3"), loud, vbr));
        ASSERT_FALSE(samples.empty());
        int outside = 0;
        int jumps = 0;
        float peak = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            outside += samples[i] < -1.0f || samples[i] > 1.0f || std::isnan(samples[i]);
            peak = std::max(peak, std::fabs(samples[i]));
            if (i >= 2)
                jumps += std::fabs(samples[i] - samples[i - 2]) > 1.5f; // same channel, adjacent frames
        }
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(jumps, 0);
        EXPECT_GT(peak, 0.95f);
    }
}

// ---------------------------------------------------------------- seeking

struct SeekCase {
    const char* name;
    std::function<std::string(const TempDir&, const Tone&)> make;
};

std::ostream& operator<<(std::ostream& out, const SeekCase& c) { return out << c.name; }

class DecoderSeek : public ::testing::TestWithParam<SeekCase> {};

// After seek(n), reading yields what a read from the start yields at frame n;
// libmpg123's sample-accurate seeking, with enough frames decoded ahead of
// the target, makes this hold for MP3 too. libmpg123's output may differ in
// the last bit of a float (seen: 4e-9 in the last frame of a 22 kHz VBR
// file), so samples count as equal within 1e-6, far below one 16-bit step
// and far below the change from one frame of the tone to the next.
constexpr double kSameSample = 1e-6;

TEST_P(DecoderSeek, LandsOnTheExactFrame)
{
    TempDir dir;
    const Tone t = tone(44100, 2, 2.0);
    const std::string path = GetParam().make(dir, t);
    const std::vector<float> all = decodeAll(path);
    const std::unique_ptr<Decoder> decoder = openDecoder(path);
    const int64_t length = decoder->lengthFrames();
    ASSERT_EQ(length, int64_t(all.size()) / 2);

    std::vector<float> buffer(2 * 3000);
    for (int64_t frame : {length / 2, int64_t(1), int64_t(1151), int64_t(1153), length - 100, int64_t(0),
                          length / 3 + 7, length - 1}) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(decoder->seek(frame));
        int64_t got = 0;
        while (got < 3000) {
            const Decoder::ReadResult r = decoder->read(buffer.data() + got * 2, 3000 - got);
            got += r.frames;
            if (r.status != Decoder::Status::Ok)
                break;
        }
        ASSERT_EQ(got, std::min<int64_t>(3000, length - frame));
        for (int64_t i = 0; i < got * 2; ++i)
            ASSERT_NEAR(buffer[size_t(i)], all[size_t(frame * 2 + i)], kSameSample) << "sample " << i;
    }

    // At the end there is nothing more to read, and it stays so.
    ASSERT_TRUE(decoder->seek(length));
    EXPECT_EQ(decoder->read(buffer.data(), 100).status, Decoder::Status::End);
    EXPECT_EQ(decoder->read(buffer.data(), 100).status, Decoder::Status::End);
    EXPECT_FALSE(decoder->seek(-1));
    EXPECT_FALSE(decoder->seek(length + 1));
    // A seek back makes the decoder read again.
    ASSERT_TRUE(decoder->seek(0));
    const Decoder::ReadResult again = decoder->read(buffer.data(), 100);
    EXPECT_EQ(again.frames, 100);
    EXPECT_NEAR(buffer[10], all[10], kSameSample);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecoderSeek,
    ::testing::Values(
        SeekCase{"Wav16", [](const TempDir& d, const Tone& t) { return writeWav(d.path("a.wav"), t); }},
        SeekCase{"Flac",
                 [](const TempDir& d, const Tone& t) {
                     return writeWav(d.path("a.flac"), t, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                 }},
        SeekCase{"Mp3Cbr", [](const TempDir& d, const Tone& t) { return writeMp3(d.path("a.mp3"), t); }},
        SeekCase{"Mp3Vbr", [](const TempDir& d, const Tone& t) { return writeMp3(d.path("a.mp3"), t, true); }},
        SeekCase{"Mp3Vbr22k",
                 [](const TempDir& d, Tone t) {
                     t.sampleRate = 22050;
                     return writeMp3(d.path("a.mp3"), t, true);
                 }},
        SeekCase{"Mp3VbrWithoutXing",
                 [](const TempDir& d, const Tone& t) { return writeVbrMp3WithoutXing(d.path("a.mp3"), t); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- time

struct TimeCase {
    int64_t value;
    int rate;
    int64_t frames; // framesToMs(value, rate) or msToFrames(value, rate)
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(AudioFormatTime, FramesToMsRoundsDownAndSaturates)
{
    const TimeCase cases[] = {
        {0, 44100, 0},
        {44100, 44100, 1000},
        {44099, 44100, 999},
        {1, 384000, 0},
        {384, 384000, 1},
        {kMax, 1000, kMax},
        {kMax, 44100, 209146758205323714},
        {kMax, 384000, 24019198012642645},
        {kMax, 1, kMax},
        {kMax / 1000 + 1, 1, kMax},
        {1000, 0, 0},
        {1000, -44100, 0},
        {-1, 44100, 0},
    };
    for (const TimeCase& c : cases)
        EXPECT_EQ(framesToMs(c.value, c.rate), c.frames) << c.value << " frames at " << c.rate << " Hz";
}

TEST(AudioFormatTime, MsToFramesRoundsDownAndSaturates)
{
    const TimeCase cases[] = {
        {0, 44100, 0},
        {1000, 44100, 44100},
        {1, 44100, 44},
        {999, 1, 0},
        {kMax, 1, 9223372036854775},
        {kMax, 1000, kMax},
        {kMax, 384000, kMax},
        {kMax / 384000 * 1000, 384000, kMax / 384000 * 384000},
        {kMax / 384 + 1, 384000, kMax},
        {1000, 0, 0},
        {-5, 44100, 0},
    };
    for (const TimeCase& c : cases)
        EXPECT_EQ(msToFrames(c.value, c.rate), c.frames) << c.value << " ms at " << c.rate << " Hz";
}

} // namespace
