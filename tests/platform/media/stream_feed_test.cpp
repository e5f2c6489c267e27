// The feed between an entry's source and a driver, without a server: the
// test is the driver, handing blocks over as fast as the feed has them ready
// and, as the owner does, opening the next entry when the end is reported or
// after a drop. Entries at the stream's format carry a count, so every frame
// can be found: each is handed over once, in order, with no silence between
// entries; a drop hands over the fade of the frames that were next and
// nothing else of its entry; an entry converted to the stream's format takes
// exactly its length at the stream's rate; silence follows the last entry.

#include "platform/media/output/Fade.h"
#include "platform/media/output/StreamFeed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int64_t kBlock = 512;
constexpr int64_t kFadeFrames = kRate * kFadeMs / 1000;
constexpr int64_t kPad = 4 * kBlock;   // handed over after the last entry's end

struct Entry {
    int rate = kRate;
    int channels = 2;
    int64_t frames = 0;
    int64_t dropAfter = -1;   // output frames of it handed over before a drop, or -1: it plays to its end

    bool counted() const { return rate == kRate && channels == 2; }
    int64_t outputFrames() const { return FrameConverter({channels, rate}, kRate).toOutputFrames(frames); }
    int64_t handed() const { return dropAfter < 0 ? outputFrames() : dropAfter + kFadeFrames; }
};

std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    out << e.frames << " frames, " << e.channels << " ch at " << e.rate << " Hz";
    if (e.dropAfter >= 0)
        out << ", dropped after " << e.dropAfter;
    return out;
}

// Left: the frame's count; right: the entry's.
float frameValue(int64_t frame) { return static_cast<float>(frame + 1) / float(1 << 20); }
float entryValue(size_t entry) { return -static_cast<float>(entry + 1) / 256.f; }

class EntrySource : public SampleSource {
public:
    EntrySource(const Entry& e, size_t index) : m_entry(e), m_index(index) {}
    int64_t pull(float* dst, int64_t maxFrames) override
    {
        const int64_t n = std::min(maxFrames, m_entry.frames - m_pulled);
        for (int64_t i = 0; i < n; ++i) {
            for (int c = 0; c < m_entry.channels; ++c)
                dst[i * m_entry.channels + c] = !m_entry.counted() ? 0.25f
                                              : c == 0             ? frameValue(m_pulled + i)
                                                                   : entryValue(m_index);
        }
        m_pulled += n;
        return n;
    }
    bool exhausted() const override { return m_pulled == m_entry.frames; }

private:
    Entry m_entry;
    size_t m_index;
    int64_t m_pulled = 0;
};

class Ends : public OutputListener {
public:
    void outputDrained() override { ++drained; }
    void outputLost(OutputFault, const std::string&) override {}
    std::atomic<int> drained{0};
};

struct Played {
    std::vector<float> out;           // every frame handed over, stereo
    std::vector<int64_t> dropped;     // what each drop said was heard
    int drained = 0;
    int64_t playedAtEnd = 0;
};

// Plays the entries back to back as a driver and their owner would.
Played play(const std::vector<Entry>& entries)
{
    Played p;
    StreamFeed feed(kRate, [](const std::function<void()>& f) { f(); });
    Ends ends;
    std::vector<std::unique_ptr<EntrySource>> sources;
    size_t current = 0;
    int64_t entryStart = 0;   // output frame where the current entry began
    auto openCurrent = [&] {
        const Entry& e = entries[current];
        sources.push_back(std::make_unique<EntrySource>(e, current));
        feed.open(*sources.back(), std::make_unique<FrameConverter>(AudioFormat{e.channels, e.rate}, kRate), ends);
        feed.start(kBlock);
    };
    openCurrent();
    int seen = 0;
    bool last = false;
    std::vector<float> block(static_cast<size_t>(kBlock) * StreamFeed::kChannels);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int64_t handed = 0;
    int64_t endOfAll = -1;
    while (endOfAll < 0 || handed < endOfAll + kPad) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the feed did not hand over everything in time: at entry " << current << ", frame "
                          << handed;
            break;
        }
        if (ends.drained > seen) {
            ++seen;
            if (entries[current].dropAfter >= 0)
                ADD_FAILURE() << "the end of entry " << current << " was reported before its drop";
            entryStart += entries[current].outputFrames();
            if (current + 1 < entries.size()) {
                ++current;
                openCurrent();
            } else {
                last = true;
                endOfAll = entryStart;
            }
            continue;
        }
        const Entry& e = entries[current];
        if (!last && e.dropAfter >= 0 && handed == entryStart + e.dropAfter) {
            p.dropped.push_back(feed.drop(true));
            entryStart += e.handed();
            if (current + 1 == entries.size()) {
                last = true;
                endOfAll = entryStart;
            } else {
                ++current;
                openCurrent();
            }
            continue;
        }
        int64_t want = kBlock;
        if (!last && e.dropAfter >= 0)
            want = std::min(want, entryStart + e.dropAfter - handed);
        if (!last && feed.ready() < want) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        feed.clock(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
        feed.hand(block.data(), want);
        p.out.insert(p.out.end(), block.begin(), block.begin() + want * StreamFeed::kChannels);
        handed += want;
    }
    p.drained = ends.drained;
    p.playedAtEnd = feed.played(true);
    feed.close(true);
    return p;
}

struct FeedCase {
    const char* name;
    std::vector<Entry> entries;
};

class StreamFeedTable : public ::testing::TestWithParam<FeedCase> {};

TEST_P(StreamFeedTable, HandsOverEveryFrameOnceTheFadeOfEachDropAndSilenceAfterTheLast)
{
    const std::vector<Entry>& entries = GetParam().entries;
    std::ostringstream list;
    for (size_t k = 0; k < entries.size(); ++k)
        list << "\n  " << k << ": " << entries[k];
    SCOPED_TRACE("entries:" + list.str());

    const Played p = play(entries);
    auto left = [&](int64_t f) { return p.out[size_t(f) * 2]; };
    auto right = [&](int64_t f) { return p.out[size_t(f) * 2 + 1]; };
    int64_t at = 0;
    size_t drops = 0;
    int ended = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        SCOPED_TRACE("entry " + std::to_string(k) + " from output frame " + std::to_string(at));
        ASSERT_LE(at + e.handed(), static_cast<int64_t>(p.out.size() / 2)) << "the output ends inside it";
        const int64_t whole = e.dropAfter < 0 ? e.handed() : e.dropAfter;
        if (e.counted()) {
            for (int64_t i = 0; i < whole; ++i) {
                ASSERT_EQ(left(at + i), frameValue(i)) << "frame " << i;
                ASSERT_EQ(right(at + i), entryValue(k)) << "frame " << i;
            }
        } else {
            for (int64_t i = 0; i < whole; ++i)
                ASSERT_NE(right(at + i), 0.f) << "silence at converted frame " << i;
        }
        if (e.dropAfter >= 0) {
            for (int64_t i = 0; i < kFadeFrames; ++i) {
                const float gain = fadeOutGain(i, kFadeFrames);
                if (e.counted()) {
                    ASSERT_EQ(left(at + whole + i), frameValue(whole + i) * gain) << "fade frame " << i;
                    ASSERT_EQ(right(at + whole + i), entryValue(k) * gain) << "fade frame " << i;
                } else {
                    ASSERT_NE(right(at + whole + i), 0.f) << "silence at fade frame " << i;
                }
            }
            ASSERT_LT(drops, p.dropped.size());
            EXPECT_EQ(p.dropped[drops++], FrameConverter({e.channels, e.rate}, kRate).toInputFrames(e.handed()))
                << "what the drop says was heard";
        } else {
            ++ended;
        }
        at += e.handed();
    }
    EXPECT_EQ(p.drained, ended) << "ends reported";
    for (int64_t f = at; f < static_cast<int64_t>(p.out.size() / 2); ++f)
        ASSERT_TRUE(left(f) == 0.f && right(f) == 0.f) << "after the last entry, output frame " << f;
    EXPECT_GE(static_cast<int64_t>(p.out.size() / 2), at + kPad);
    if (entries.back().dropAfter < 0) {
        EXPECT_EQ(p.playedAtEnd, entries.back().frames) << "what was heard of the last entry once its end came";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, StreamFeedTable,
    ::testing::Values(
        FeedCase{"SameFormatBackToBack", {{kRate, 2, 20000}, {kRate, 2, 1}, {kRate, 2, 7000}, {kRate, 2, 48000}}},
        FeedCase{"FormatChanges",
                 {{kRate, 2, 9000},
                  {44100, 1, 10000},
                  {kRate, 2, 5000},
                  {96000, 6, 20000},
                  {22050, 2, 3},
                  {kRate, 2, 4000},
                  {8000, 8, 1},
                  {kRate, 2, 3}}},
        FeedCase{"Drops",
                 {{kRate, 2, 30000, 12345},
                  {kRate, 2, 10000},
                  {kRate, 2, 40000, 0},
                  {44100, 2, 30000, 5000},
                  {kRate, 2, 50000, 20000},
                  {kRate, 2, 60000, 100},
                  {22050, 1, 4000},
                  {kRate, 2, 30000, 777}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
