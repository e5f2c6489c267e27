// libFuzzer target: any bytes, as a file, through the media component's
// decoding path: open, decode to the end, seek to 0, decode again, length,
// then seek three quarters and a third in (as resumes do), decoding to the
// end from each.
// Besides what the sanitizers catch, it stops on what must never happen:
// a refusal without a text naming the file, a format beyond the outputs'
// limits, a sample outside full scale, a decode that does not end, or a
// seek back to the start that fails or yields other frames or samples.

#include "platform/media/format/AudioFormat.h"
#include "platform/media/decode/DecoderFactory.h"
#include "platform/media/format/EMCIDeviceError.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "media_fuzz: %s\n", what);
    std::abort();
}

// One file in memory for the whole run, rewritten for every input; opened by
// its /proc path, as any file by its name.
struct MemoryFile {
    int fd = memfd_create("plejer-fuzz", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string name = std::to_string(fd);

    void write(const uint8_t* data, size_t size)
    {
        if (fd < 0 || ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != ssize_t(size)))
            fail("cannot write the input to a memory file");
    }
};

constexpr int64_t kChunk = 4096;
constexpr int64_t kCompared = 8192; // frames compared after the seek back

// Decodes to the end; returns the frames, keeping the first kCompared.
int64_t decodeAll(Decoder& decoder, int64_t bound, std::vector<float>& start, Decoder::Status& status)
{
    const int channels = decoder.format().channels;
    std::vector<float> buffer(size_t(kChunk) * size_t(channels));
    int64_t total = 0;
    for (;;) {
        const Decoder::ReadResult r = decoder.read(buffer.data(), kChunk);
        if (r.frames < 0 || r.frames > kChunk)
            fail("a read returned a frame count outside what was asked");
        for (int64_t i = 0; i < r.frames * channels; ++i) {
            if (!(std::fabs(buffer[size_t(i)]) <= 1.0f))
                fail("a sample outside full scale");
        }
        const int64_t keep = std::min(r.frames, std::max<int64_t>(0, kCompared - total));
        start.insert(start.end(), buffer.begin(), buffer.begin() + keep * channels);
        total += r.frames;
        if (r.status != Decoder::Status::Ok) {
            status = r.status;
            return total;
        }
        if (total > bound)
            fail("decoding does not end");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MemoryFile file;
    file.write(data, size);

    std::unique_ptr<Decoder> decoder;
    try {
        decoder = openDecoder(file.path);
    } catch (const EMCIDeviceError& error) {
        if (std::string(error.what()).find(file.name) == std::string::npos)
            fail("a refusal that does not name the file");
        return 0;
    }
    const AudioFormat format = decoder->format();
    if (format.channels < 1 || format.channels > kMaxChannels || format.sampleRate < kMinSampleRate
        || format.sampleRate > kMaxSampleRate)
        fail("opened a format beyond the outputs' limits");
    const int64_t length = decoder->lengthFrames();
    if (length != Decoder::kUnknownLength && length <= 0)
        fail("opened with no frames");

    // A FLAC frame of one constant value holds 65535 frames in a few bytes.
    const int64_t bound = int64_t(size) * 65536 + 1'000'000;
    std::vector<float> first;
    Decoder::Status firstEnd = Decoder::Status::Ok;
    const int64_t frames = decodeAll(*decoder, bound, first, firstEnd);

    // The media component rewinds to replay a file that has played to its end.
    if (!decoder->seek(0))
        fail("cannot seek back to the start after decoding");
    std::vector<float> again;
    Decoder::Status againEnd = Decoder::Status::Ok;
    if (decodeAll(*decoder, bound, again, againEnd) != frames || againEnd != firstEnd)
        fail("decoding again from the start yields other frames");
    for (size_t i = 0; i < first.size(); ++i) {
        if (std::fabs(first[i] - again[i]) > 1e-6f)
            fail("decoding again from the start yields other samples");
    }

    // A resume seeks to where the pause left off, late or early in the file.
    // Where that lands in a damaged file is the decoder's to say; nothing
    // else may go wrong.
    const int64_t known = length != Decoder::kUnknownLength ? length : frames;
    for (const int64_t at : {known / 4 * 3, known / 3}) {
        if (at > 0 && decoder->seek(at)) {
            std::vector<float> rest;
            Decoder::Status restEnd = Decoder::Status::Ok;
            decodeAll(*decoder, bound, rest, restEnd);
        }
    }
    return 0;
}
