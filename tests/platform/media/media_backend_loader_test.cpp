// The program's media module and its loader: the real module's decoders and
// outputs work across the module's edge (errors included), a load under way
// is waited for by whoever asks first, and a module that cannot be used is
// reported, every time it is asked for.

#include "platform/media/format/EMCIDeviceError.h"
#include "platform/media/format/MediaBackend.h"
#include "platform/media/core/MediaBackendLoader.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ScratchDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace fixtures;
using testing_support::ScratchDir;

TEST(MediaBackendLoader, RealModuleDecodesAndRefusesAcrossItsEdge)
{
    ScratchDir dir;
    const std::string wav = writeWav(dir / "tone.wav", Tone{.sampleRate = 22050, .channels = 1});
    const std::string text = writeBytes(dir / "notes.mp3", "these are not the sounds you are looking for");
    MediaBackendLoader loader({dir / "missing.so", PLEJER_MEDIA_MODULE});
    const MediaBackend& backend = loader.get();
    // The module's own copy, not the one linked into this test.
    EXPECT_NE(backend.openDecoder, mediaBackend().openDecoder);

    const std::unique_ptr<Decoder> decoder = backend.openDecoder(wav);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->format().sampleRate, 22050);
    EXPECT_EQ(decoder->format().channels, 1);
    EXPECT_EQ(decoder->lengthFrames(), 4410);
    std::vector<float> frames(1000);
    EXPECT_EQ(decoder->read(frames.data(), 1000).frames, 1000);

    // An error thrown inside the module is caught here by its type, as the
    // media component catches it.
    try {
        backend.openDecoder(text);
        FAIL() << "a text file opened";
    } catch (const EMCIDeviceError& e) {
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_TRUE(backend.makeDesktopOutput());
}

TEST(MediaBackendLoader, LoadUnderWayIsWaitedForByEveryCaller)
{
    ScratchDir dir;
    int copies = 0;
    struct Case {
        const char* name;
        bool startFirst;
        int callers;
    };
    for (const Case& c : {Case{"started, asked at once", true, 1}, Case{"started, asked by four threads", true, 4},
                          Case{"asked without a start", false, 1}, Case{"four threads ask without a start", false, 4}}) {
        SCOPED_TRACE(c.name);
        // A copy of its own, so that each case loads it anew.
        const std::string module = dir / (std::string("slow-") + std::to_string(++copies) + ".so");
        std::filesystem::copy_file(PLEJER_SLOW_MODULE, module);
        MediaBackendLoader loader({module});
        if (c.startFirst)
            loader.start();
        std::vector<const MediaBackend*> got(size_t(c.callers), nullptr);
        std::vector<std::string> errors(size_t(c.callers));
        std::vector<std::thread> callers;
        for (int i = 0; i < c.callers; ++i)
            callers.emplace_back([&, i] {
                try {
                    got[size_t(i)] = &loader.get();
                } catch (const std::exception& e) {
                    errors[size_t(i)] = e.what();
                }
            });
        for (std::thread& t : callers)
            t.join();
        for (const std::string& error : errors)
            EXPECT_EQ(error, "");
        for (const MediaBackend* backend : got) {
            ASSERT_NE(backend, nullptr);
            ASSERT_NE(backend->openDecoder, nullptr);
            EXPECT_EQ(backend->openDecoder("anything"), nullptr);
            EXPECT_EQ(backend, got.front());
        }
        // A start after the load changes nothing.
        loader.start();
        EXPECT_EQ(&loader.get(), got.front());
    }
}

TEST(MediaBackendLoader, ModuleThatCannotBeUsedIsReportedEveryTime)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        const char* reason;
    };
    for (const Case& c : {Case{"missing", {dir / "missing.so"}, "missing.so"},
                          Case{"without the entry", {dir / "missing.so", PLEJER_ENTRYLESS_MODULE}, PLEJER_MEDIA_BACKEND_ENTRY},
                          Case{"none to try", {}, "no module"}}) {
        SCOPED_TRACE(c.name);
        MediaBackendLoader loader(c.candidates);
        loader.start();
        std::string first;
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                loader.get();
                FAIL() << "loaded";
            } catch (const EMCIDeviceError& e) {
                EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
                if (attempt == 0)
                    first = e.what();
                else
                    EXPECT_EQ(e.what(), first);
            }
        }
    }
}

} // namespace
