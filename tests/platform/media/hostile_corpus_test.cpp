// The hostile corpus: every odd, damaged or lying file either plays all of
// its audio, through the decoder and through the media component, or is
// refused with a text that names the file as written; never a crash, a hang,
// an endless decode or a sample outside full scale.

#include "platform/media/format/AudioFormat.h"
#include "platform/media/decode/DecoderFactory.h"
#include "platform/media/format/EMCIDeviceError.h"
#include "tests/support/NullOutput.h"
#include "platform/media/core/TMediaPlayer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/HostileCorpus.h"
#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

using namespace fixtures;
using M = TMediaPlayer;
using Outcome = CorpusRow::Outcome;

namespace {

// Ends the whole test program with a failure when the scope it guards has
// not been left within `limit`, so that a hang cannot stall the run.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : m_thread([this, limit, what = std::move(what)] {
              std::unique_lock lock(m_mutex);
              if (!m_changed.wait_for(lock, limit, [&] { return m_done; })) {
                  std::fprintf(stderr, "%s did not end within %lld s\n", what.c_str(), (long long)limit.count());
                  std::_Exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

constexpr auto kRowLimit = std::chrono::seconds(120);

struct Decoded {
    std::vector<float> samples;
    Decoder::Status status = Decoder::Status::Ok;
    int64_t frames = 0;
};

// Reads until the decoder says End or Error, failing when it goes on past
// any sensible number of frames for the file's size.
Decoded decodeToEnd(Decoder& decoder, size_t fileBytes)
{
    const int channels = decoder.format().channels;
    // A FLAC frame of one constant value holds 65535 frames in a few bytes.
    const int64_t bound = int64_t(fileBytes) * 65536 + 1'000'000;
    Decoded d;
    std::vector<float> buffer(size_t(4096) * size_t(channels));
    for (;;) {
        const Decoder::ReadResult r = decoder.read(buffer.data(), 4096);
        EXPECT_GE(r.frames, 0);
        EXPECT_LE(r.frames, 4096);
        d.samples.insert(d.samples.end(), buffer.begin(), buffer.begin() + r.frames * channels);
        d.frames += r.frames;
        if (r.status != Decoder::Status::Ok) {
            d.status = r.status;
            return d;
        }
        if (d.frames > bound) {
            ADD_FAILURE() << "decoding never ends";
            return d;
        }
    }
}

int outsideFullScale(const std::vector<float>& samples)
{
    int outside = 0;
    for (float s : samples)
        outside += !(std::fabs(s) <= 1.0f);
    return outside;
}

void checkRefusal(const CorpusRow& row, const std::string& text)
{
    EXPECT_NE(row.outcome, Outcome::Plays) << text;
    EXPECT_NE(text.find(row.fileName), std::string::npos) << text;
    if (row.outcome == Outcome::Refused) {
        EXPECT_NE(text.find(row.phrase), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("possibly a pipe"), std::string::npos) << text;
}

class HostileCorpus : public ::testing::TestWithParam<CorpusRow> {};

TEST_P(HostileCorpus, DecodesAllItsAudioOrIsRefusedByName)
{
    const CorpusRow& row = GetParam();
    Watchdog watchdog(kRowLimit, "decoding " + row.name);
    TempDir dir;
    const std::string path = dir.path(row.fileName);
    row.make(path);
    const size_t bytes = readBytes(path).size();

    std::unique_ptr<Decoder> decoder;
    try {
        decoder = openDecoder(path);
    } catch (const EMCIDeviceError& error) {
        checkRefusal(row, error.what());
        return;
    }
    ASSERT_NE(row.outcome, Outcome::Refused) << "opened";
    const AudioFormat format = decoder->format();
    ASSERT_GE(format.channels, 1);
    ASSERT_LE(format.channels, kMaxChannels);
    ASSERT_GE(format.sampleRate, kMinSampleRate);
    ASSERT_LE(format.sampleRate, kMaxSampleRate);
    const int64_t length = decoder->lengthFrames();

    const Decoded first = decodeToEnd(*decoder, bytes);
    EXPECT_EQ(outsideFullScale(first.samples), 0);
    if (row.outcome == Outcome::Plays) {
        EXPECT_EQ(format.channels, row.format.channels);
        EXPECT_EQ(format.sampleRate, row.format.sampleRate);
        EXPECT_EQ(first.status, row.ends);
        EXPECT_GE(first.frames, row.minFrames);
        EXPECT_LE(first.frames, row.maxFrames);
        switch (row.length) {
        case CorpusRow::Length::Decoded: EXPECT_EQ(length, first.frames); break;
        case CorpusRow::Length::Unknown: EXPECT_EQ(length, Decoder::kUnknownLength); break;
        case CorpusRow::Length::Claimed: EXPECT_EQ(length, row.claimed); break;
        case CorpusRow::Length::Guessed: break;
        }
        if (row.maxError >= 0) {
            const std::vector<float> written = toneSamples(row.tone);
            // Frames beyond those written (the padding of a coded block) are silence.
            double worst = 0;
            for (size_t i = 0; i < first.samples.size(); ++i)
                worst = std::max(worst, double(std::fabs(first.samples[i] - (i < written.size() ? written[i] : 0.0f))));
            EXPECT_LE(worst, row.maxError);
        }
    }

    // Played again from the start, the file yields the same frames.
    ASSERT_TRUE(decoder->seek(0));
    const Decoded again = decodeToEnd(*decoder, bytes);
    EXPECT_EQ(again.status, first.status);
    ASSERT_EQ(again.frames, first.frames);
    for (size_t i = 0; i < first.samples.size(); ++i)
        ASSERT_NEAR(again.samples[i], first.samples[i], 1e-6) << "sample " << i;
}

// Through the media component on the null output: a file that opens plays
// every decoded frame to the output, ends by itself with one notification,
// with the position at a length that is what was decoded, and plays the same
// again; a refused file leaves no device and a text that names it.
TEST_P(HostileCorpus, ThePlayerPlaysItToTheEndOrNamesItInTheError)
{
    const CorpusRow& row = GetParam();
    Watchdog watchdog(kRowLimit, "playing " + row.name);
    testing_support::app();
    TempDir dir;
    const std::string path = dir.path(row.fileName);
    row.make(path);

    auto control = std::make_shared<NullOutput::Control>();
    control->record = true;
    TMediaPlayer player;
    player.setOutputFactory(nullOutputFactory(control));
    std::vector<M::TMPNotifyValues> notes;
    player.OnNotify = [&](TObject*) { notes.push_back(player.NotifyValue()); };
    player.setFileName(QString::fromStdString(path));
    try {
        player.Open();
    } catch (const EMCIDeviceError& error) {
        checkRefusal(row, error.what());
        EXPECT_EQ(player.Mode(), M::mpNotReady);
        return;
    }
    ASSERT_NE(row.outcome, Outcome::Refused) << "opened";

    // What the decoder yields is what must be heard.
    std::vector<float> decoded;
    int64_t frames = 0;
    int rate = 0;
    {
        const std::unique_ptr<Decoder> decoder = openDecoder(path);
        rate = decoder->format().sampleRate;
        decoded = decodeToEnd(*decoder, readBytes(path).size()).samples;
        frames = int64_t(decoded.size()) / decoder->format().channels;
    }
    if (row.outcome == Outcome::Plays && row.length != CorpusRow::Length::Guessed) {
        const int64_t told = row.length == CorpusRow::Length::Unknown ? std::numeric_limits<int64_t>::max()
            : row.length == CorpusRow::Length::Claimed                ? row.claimed
                                                                      : frames;
        EXPECT_EQ(player.Length(), framesToMs(told, rate));
    }

    // Played to its end, and played again: Play at the end starts over.
    const int64_t ms = framesToMs(frames, rate);
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "first play" : "played again");
        player.Play();
        EXPECT_EQ(player.Mode(), M::mpPlaying);
        ASSERT_TRUE(testing_support::waitFor([&] { return player.Mode() == M::mpStopped; }, int(ms) + 10000))
            << "still playing after " << ms << " ms of audio";
        testing_support::pump(20);
        ASSERT_EQ(notes.size(), round);
        if (row.outcome == Outcome::Plays) {
            EXPECT_EQ(notes.back(), row.ends == Decoder::Status::End ? M::nvSuccessful : M::nvFailure);
        }
        // The end settles the length at what was decoded, whatever was told.
        EXPECT_EQ(player.Length(), ms);
        EXPECT_EQ(player.Position(), ms);

        const std::vector<float> heard = control->takeRendered();
        ASSERT_EQ(heard.size(), decoded.size());
        for (size_t i = 0; i < heard.size(); ++i)
            ASSERT_NEAR(heard[i], decoded[i], 1e-6) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileCorpus, ::testing::ValuesIn(hostileCorpus()),
                         [](const auto& info) { return info.param.name; });

} // namespace
