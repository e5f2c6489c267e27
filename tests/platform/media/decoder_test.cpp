// Decoders: seeking, loud samples, time conversion, and the refusal of paths
// that are no readable file. What odd and damaged files decode to is the
// hostile corpus's (hostile_corpus_test.cpp).

#include "platform/media/format/AudioFormat.h"
#include "platform/media/decode/DecoderFactory.h"
#include "platform/media/format/EMCIDeviceError.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/RealWorldFiles.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace fixtures;

namespace {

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

// What openDecoder threw, as a user without privileges meets it: run as
// root (which reads any file whatever its mode), the open happens in a
// forked child that first drops to the user nobody; otherwise in this
// process. Empty when it opened.
std::string refusalAsUser(const std::string& path)
{
    if (geteuid() != 0) {
        try {
            openWithinBound(path);
            return {};
        } catch (const EMCIDeviceError& error) {
            return error.what();
        }
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "cannot make a pipe";
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string text = "opened";
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0 || geteuid() == 0) {
            text = "cannot drop to an unprivileged user";
        } else {
            try {
                openDecoder(path);
            } catch (const EMCIDeviceError& error) {
                text = error.what();
            }
        }
        const ssize_t written = ::write(pipeFds[1], text.data(), text.size());
        _exit(written == ssize_t(text.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string text;
    pollfd readable{pipeFds[0], POLLIN, 0};
    char buffer[512];
    for (;;) {
        if (poll(&readable, 1, 10000) <= 0) {
            text = "the child did not answer within 10 s";
            kill(child, SIGKILL);
            break;
        }
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text == "opened" ? std::string() : text;
}

Tone tone(int rate, int channels, double seconds)
{
    Tone t;
    t.sampleRate = rate;
    t.channels = channels;
    t.frames = int64_t(rate * seconds);
    return t;
}

// ---------------------------------------------------------------- refusals

struct BadFile {
    const char* name;
    const char* fileName;
    std::function<void(const std::string& path)> make; // empty: the path does not exist
    const char* phrase;                                 // the error text contains it
    bool unprivileged = false;                          // opened by a user without privileges
};

std::ostream& operator<<(std::ostream& out, const BadFile& c) { return out << c.name; }

class DecoderRefuses : public ::testing::TestWithParam<BadFile> {};

TEST_P(DecoderRefuses, WithATextThatSaysWhy)
{
    const BadFile& c = GetParam();
    TempDir dir;
    const std::string path = dir.path(c.fileName);
    if (c.make)
        c.make(path);
    if (c.unprivileged) {
        // The folder lets anyone in, so that only the file's own mode refuses.
        ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
        const std::string text = refusalAsUser(path);
        EXPECT_NE(text.find(c.phrase), std::string::npos) << text;
        EXPECT_NE(text.find(c.fileName), std::string::npos) << text;
        return;
    }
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

INSTANTIATE_TEST_SUITE_P(
    Files, DecoderRefuses,
    ::testing::Values(
        BadFile{"Fifo", "fifo.wav", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                "not an audio file"},
        BadFile{"Directory", "folder.mp3", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
                "not an audio file"},
        BadFile{"Missing", "missing.wav", nullptr, "file not found"},
        BadFile{"Unreadable", "locked.wav",
                [](const std::string& p) {
                    writeTone(p, 44100, 2, 100);
                    ASSERT_EQ(chmod(p.c_str(), 0), 0);
                },
                "permission denied", true},
        // AAC in ADTS frames whose data happens to hold a chain of free-format
        // MPEG headers, as compressed AAC now and then does.
        BadFile{"AdtsHoldingMpegLookalikes", "song.aac",
                [](const std::string& p) {
                    // Three ADTS frames of 400 bytes: AAC LC, 44.1 kHz, stereo.
                    const unsigned char adts[7] = {0xFF, 0xF1, 0x50, 0x80, 0x32, 0x1F, 0xFC};
                    std::string bytes;
                    for (int f = 0; f < 3; ++f) {
                        bytes.append(reinterpret_cast<const char*>(adts), sizeof adts);
                        bytes.append(400 - sizeof adts, '\x11');
                    }
                    // MPEG-1 Layer III headers, bit rate left out (free format), 100 bytes apart.
                    for (size_t at : {10u, 110u, 210u, 310u}) {
                        const unsigned char mpeg[4] = {0xFF, 0xFB, 0x00, 0x44};
                        bytes.replace(at, sizeof mpeg, reinterpret_cast<const char*>(mpeg), sizeof mpeg);
                    }
                    writeBytes(p, bytes);
                },
                "AAC audio in ADTS frames is not supported"}),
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
// the target, makes this hold for MP3 too, and it holds for Ogg Vorbis
// whatever its granule positions count from. libmpg123's output may differ
// in the last bit of a float (seen: 4e-9 in the last frame of a 22 kHz VBR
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
    std::vector<int64_t> frames{length / 2, 1, 1151, 1153, length - 100, 0, length / 3 + 7, length - 1};
    for (int64_t tenth = 9; tenth >= 1; --tenth)
        frames.push_back(length * tenth / 10 + 3);
    for (int64_t frame : frames) {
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
                 [](const TempDir& d, const Tone& t) { return writeVbrMp3WithoutXing(d.path("a.mp3"), t); }},
        SeekCase{"Vorbis",
                 [](const TempDir& d, const Tone& t) { return writeVorbis(d.path("a.ogg"), {{t, 0, 1000}}); }},
        // Its positions start 10 s in.
        SeekCase{"VorbisStartsLate",
                 [](const TempDir& d, const Tone& t) { return writeVorbis(d.path("a.ogg"), {{t, 441000, 1000}}); }},
        // The setup header's page holds the first 12 audio packets, which the
        // decoder leaves out; its positions still count them.
        SeekCase{"VorbisAudioOnSetupPage",
                 [](const TempDir& d, const Tone& t) { return writeVorbis(d.path("a.ogg"), {{t, 0, 1000, 12}}); }},
        // Three such links, the middle one without audio on its setup page
        // and its positions starting 7 s in.
        SeekCase{"VorbisChainedAudioOnSetupPages",
                 [](const TempDir& d, const Tone& t) {
                     Tone first = t, second = t, third = t;
                     first.frames = t.frames * 4 / 10;
                     second.frames = t.frames * 25 / 100;
                     second.frequency = 660;
                     third.frames = t.frames - first.frames - second.frames;
                     third.frequency = 550;
                     return writeVorbis(d.path("a.ogg"),
                                        {{first, 0, 1000, 12}, {second, 7 * 44100, 1000}, {third, 0, 1000, 16}});
                 }}),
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

namespace {

// ---------------------------------------------------------------- long MP3s

// An MP3 of `seconds` from lame, larger than what is counted at open.
std::string longMp3(const TempDir& dir, const std::string& name, const char* seconds, bool vbr)
{
    const std::string pcm = dir.path(name + ".wav");
    const std::string mp3 = dir.path(name);
    runTool({"sox", "-V1", "-n", "-r", "44100", "-c", "2", "-b", "16", pcm, "synth", seconds, "sine", "200-2000",
             "vol", "0.5"});
    if (vbr)
        runTool({"lame", "--quiet", "-V0", pcm, mp3});
    else
        runTool({"lame", "--quiet", "-b", "320", pcm, mp3});
    std::remove(pcm.c_str());
    return mp3;
}

struct Read {
    std::vector<float> samples;
    Decoder::Status status = Decoder::Status::Ok;
};

Read readToEnd(Decoder& decoder)
{
    Read r;
    std::vector<float> buffer(2 * 4096);
    for (;;) {
        const Decoder::ReadResult got = decoder.read(buffer.data(), 4096);
        r.samples.insert(r.samples.end(), buffer.begin(), buffer.begin() + got.frames * 2);
        if (got.status != Decoder::Status::Ok) {
            r.status = got.status;
            return r;
        }
    }
}

// The length of a long MP3 is counted on a handle of its own while it
// plays; once known it is exactly what decoding yields, also for a VBR file
// cut short, which plays the same frames before and after the count found
// it cut (untrimmed at the end, its encoder delay cut at the start).
TEST(DecoderLongMp3, LearnsItsExactLengthWhilePlaying)
{
    TempDir dir;
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "VBR, cut short" : "CBR");
        std::string path = longMp3(dir, cut ? "long vbr.mp3" : "long.mp3", cut ? "200" : "60", cut);
        if (cut) {
            const std::string bytes = readBytes(path);
            writeBytes(path, bytes.substr(0, bytes.size() * 6 / 10));
        }
        ASSERT_GT(readBytes(path).size(), size_t(2) << 20) << "short enough to be counted at open";
        const std::unique_ptr<Decoder> decoder = openDecoder(path);
        const Read first = readToEnd(*decoder);
        ASSERT_EQ(first.status, Decoder::Status::End);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (decoder->lengthFrames() == Decoder::kUnknownLength && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(decoder->lengthFrames(), int64_t(first.samples.size() / 2));

        ASSERT_TRUE(decoder->seek(0));
        const Read again = readToEnd(*decoder);
        ASSERT_EQ(again.samples.size(), first.samples.size());
        for (size_t i = 0; i < first.samples.size(); i += 7)
            ASSERT_NEAR(again.samples[i], first.samples[i], 1e-6) << "sample " << i;
        // A seek into the middle lands where a read from the start would.
        const int64_t middle = decoder->lengthFrames() / 2 + 3;
        ASSERT_TRUE(decoder->seek(middle));
        std::vector<float> buffer(2 * 1000);
        int64_t got = 0;
        while (got < 1000) {
            const Decoder::ReadResult r = decoder->read(buffer.data() + got * 2, 1000 - got);
            got += r.frames;
            ASSERT_EQ(r.status, Decoder::Status::Ok);
        }
        for (int64_t i = 0; i < 2000; ++i)
            ASSERT_NEAR(buffer[size_t(i)], first.samples[size_t(middle * 2 + i)], 1e-6) << "sample " << i;
        if (cut) {
            // mpg123 plays it the same: the start trimmed, the end not.
            runTool({"mpg123", "-q", "-e", "f32", "-O", path + ".f32", path});
            EXPECT_EQ(readBytes(path + ".f32").size() / 8, first.samples.size() / 2);
        }
    }
}

} // namespace
