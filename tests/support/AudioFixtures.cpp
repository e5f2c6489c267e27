#include "tests/support/AudioFixtures.h"

#include "platform/media/decode/DecoderFactory.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace fixtures {

// The vector starts zeroed and the loop covers tone.frames alone, so the silence after the tone is
// simply left untouched. An amplitude above 1 is clamped and gives flattened peaks. Channels carry
// the same value: in stereo, frame 2 fills samples 4 and 5.
std::vector<float> toneSamples(const Tone& tone)
{
    std::vector<float> samples(size_t(tone.frames + tone.silence) * size_t(tone.channels));
    const double step = 2.0 * std::numbers::pi * tone.frequency / tone.sampleRate;
    for (int64_t f = 0; f < tone.frames; ++f) {
        const double v = std::clamp(tone.amplitude * std::sin(step * double(f)), -1.0, 1.0);
        for (int c = 0; c < tone.channels; ++c)
            samples[size_t(f) * size_t(tone.channels) + size_t(c)] = float(v);
    }
    return samples;
}

std::string writeSamples(const std::string& path, int rate, int channels, const std::vector<float>& samples,
                         int sfFormat, int bitRateMode)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = sfFormat;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    // A negative mode means the format has no such setting. The command has to come before the
    // first samples are written.
    if (bitRateMode >= 0)
        sf_command(file, SFC_SET_BITRATE_MODE, &bitRateMode, sizeof bitRateMode);
    // Without clipping, a full-scale float could wrap round when libsndfile converts it to
    // integers.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t frames = sf_count_t(samples.size()) / channels;
    const sf_count_t written = frames > 0 ? sf_writef_float(file, samples.data(), frames) : 0;
    // Fetched before sf_close(), after which the handle may not be used.
    const std::string error = sf_strerror(file);
    sf_close(file);
    if (written != frames)
        throw std::runtime_error("cannot write " + path + ": " + error);
    return path;
}

// Offset after an ID3v2 tag at the start of the bytes (0 if none).
size_t id3v2End(const std::string& b)
{
    if (b.size() < 10 || b.compare(0, 3, "ID3") != 0)
        return 0;
    size_t size = 0;
    // The tag size has seven bits per byte: 0, 0, 2, 1 gives 2 * 128 + 1 = 257. With the ten-byte
    // header the tag ends at 267, or at 277 if the flag announces a footer.
    for (int i = 6; i < 10; ++i)
        size = size << 7 | (uint8_t(b[size_t(i)]) & 0x7F);
    return 10 + size + ((uint8_t(b[5]) & 0x10) ? 10 : 0);
}

// Size of the MPEG layer III frame whose header starts at `at`, 0 if none.
size_t layer3FrameSize(const std::string& b, size_t at)
{
    if (at + 4 > b.size())
        return 0;
    const auto h = reinterpret_cast<const unsigned char*>(b.data() + at);
    // Eleven set sync bits, then the layer field, where 1 stands for layer III.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || ((h[1] >> 1) & 3) != 1)
        return 0;
    const int version = (h[1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    static constexpr int kMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr int kMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static constexpr int kRates[3] = {44100, 48000, 32000};
    const int rateIndex = (h[2] >> 2) & 3;
    if (version == 1 || rateIndex == 3)
        return 0;
    const int bitRate = (version == 3 ? kMpeg1 : kMpeg2)[h[2] >> 4] * 1000;
    const int rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    // Covers both ends of the tables, index 0 (free format) and 15 (invalid), for which no size
    // can be computed.
    if (bitRate == 0)
        return 0;
    // MPEG-1 at 128 kbit/s and 44100 Hz gives 144 * 128000 / 44100 = 417 bytes after integer
    // division, or 418 with the padding bit.
    return size_t((version == 3 ? 144 : 72) * bitRate / rate + ((h[2] >> 1) & 1));
}

std::string writeWav(const std::string& path, const Tone& tone, int sfFormat)
{
    return writeSamples(path, tone.sampleRate, tone.channels, toneSamples(tone), sfFormat);
}

std::string writeTone(const std::string& path, int rate, int channels, int64_t frames)
{
    return writeWav(path, {.sampleRate = rate, .channels = channels, .frames = frames});
}

std::string writeMp3(const std::string& path, const Tone& tone, bool vbr)
{
    return writeSamples(path, tone.sampleRate, tone.channels, toneSamples(tone),
                        SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, vbr ? SF_BITRATE_MODE_VARIABLE : SF_BITRATE_MODE_CONSTANT);
}

std::string writeVbrMp3WithoutXing(const std::string& path, const Tone& tone)
{
    writeMp3(path, tone, true);
    std::string bytes = readBytes(path);
    const size_t first = id3v2End(bytes);
    const size_t size = layer3FrameSize(bytes, first);
    const std::string frame = size ? bytes.substr(first, size) : std::string();
    // Makes sure the frame to be cut is the encoder's information frame and not audio. A size of 0
    // leaves `frame` empty and ends here too.
    if (frame.find("Xing") == std::string::npos && frame.find("Info") == std::string::npos)
        throw std::runtime_error("no Info/Xing frame at the start of " + path);
    // After the cut, the next frame moves to `first`, so a valid header has to stand there. A
    // leading ID3v2 tag stays in place.
    if (layer3FrameSize(bytes, first + size) == 0)
        throw std::runtime_error("no MPEG frame after the Info/Xing frame of " + path);
    bytes.erase(first, size);
    return writeBytes(path, bytes);
}

std::string writeTruncatedMp3(const std::string& path, const Tone& tone, bool vbr)
{
    writeMp3(path, tone, vbr);
    const std::string bytes = readBytes(path);
    // The first half is unchanged, so a length declared at the start still describes the whole
    // tone.
    return writeBytes(path, bytes.substr(0, bytes.size() / 2));
}

namespace {

// One link, as an encoder program writes it, apart from what `link` changes.
std::string vorbisLink(const VorbisLink& link, int serial, const std::string& path)
{
    const Tone& tone = link.tone;
    vorbis_info info;
    vorbis_info_init(&info);
    if (vorbis_encode_init_vbr(&info, tone.channels, tone.sampleRate, 0.4f) != 0)
        throw std::runtime_error("libvorbis refuses the format for " + path);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);
    ogg_packet identification, comments, codebooks;
    vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &codebooks);
    std::string bytes;
    ogg_page page;
    const auto put = [&] { bytes.append(reinterpret_cast<const char*>(page.header), size_t(page.header_len))
                               .append(reinterpret_cast<const char*>(page.body), size_t(page.body_len)); };
    ogg_stream_packetin(&stream, &identification);
    while (ogg_stream_flush(&stream, &page))
        put();
    ogg_stream_packetin(&stream, &comments);
    ogg_stream_packetin(&stream, &codebooks);
    // The setup page waits for its audio packets; then it goes out whole,
    // on one page.
    int setupPageWaits = link.audioPacketsOnSetupPage;
    if (setupPageWaits == 0) {
        while (ogg_stream_flush(&stream, &page))
            put();
    }
    const std::vector<float> samples = toneSamples(tone);
    const int64_t frames = int64_t(samples.size()) / tone.channels;
    bool ended = false;
    for (int64_t done = 0; !ended;) {
        if (done < frames) {
            const int n = int(std::min<int64_t>(1024, frames - done));
            float** buffer = vorbis_analysis_buffer(&dsp, n);
            for (int f = 0; f < n; ++f)
                for (int c = 0; c < tone.channels; ++c)
                    buffer[c][f] = samples[size_t(done + f) * size_t(tone.channels) + size_t(c)];
            vorbis_analysis_wrote(&dsp, n);
            done += n;
        } else {
            vorbis_analysis_wrote(&dsp, 0);
        }
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                if (packet.granulepos >= 0)
                    packet.granulepos = std::max<int64_t>(0, packet.granulepos + link.granuleShift);
                ogg_stream_packetin(&stream, &packet);
                if (setupPageWaits > 0 && --setupPageWaits == 0) {
                    if (packet.e_o_s || !ogg_stream_flush_fill(&stream, &page, 1 << 16) ||
                        ogg_page_packets(&page) != 2 + link.audioPacketsOnSetupPage)
                        throw std::runtime_error("the setup page of " + path + " holds less than asked");
                    put();
                }
                while (setupPageWaits == 0 && ogg_stream_flush_fill(&stream, &page, link.pageBytes)) {
                    put();
                    ended = ended || ogg_page_eos(&page);
                }
            }
        }
    }
    if (setupPageWaits > 0)
        throw std::runtime_error("too few audio packets for the setup page of " + path);
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return bytes;
}

} // namespace

std::string writeVorbis(const std::string& path, const std::vector<VorbisLink>& links)
{
    std::string bytes;
    for (size_t i = 0; i < links.size(); ++i)
        bytes += vorbisLink(links[i], int(20021 + i), path);
    return writeBytes(path, bytes);
}

std::string writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so the check below also catches a write that fails this late.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> decodeAll(const std::string& path)
{
    const std::unique_ptr<Decoder> decoder = openDecoder(path);
    const int channels = decoder->format().channels;
    std::vector<float> samples;
    std::vector<float> buffer(size_t(4096) * size_t(channels));
    for (;;) {
        const Decoder::ReadResult result = decoder->read(buffer.data(), 4096);
        // Appended before the status is looked at, so frames delivered together with End or Error
        // are counted.
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + result.frames * channels);
        if (result.status == Decoder::Status::End)
            return samples;
        if (result.status == Decoder::Status::Error)
            throw std::runtime_error("decoding " + path + " failed after "
                                     + std::to_string(samples.size() / size_t(channels)) + " frames");
    }
}

std::string writeFlacWithoutLength(const std::string& path, const Tone& tone)
{
    std::string bytes = readBytes(writeWav(path, tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    // "fLaC", block header (4 bytes), then in STREAMINFO the 36-bit total
    // sample count occupies the low 4 bits of byte 21 and bytes 22..25.
    bytes[21] = char(uint8_t(bytes[21]) & 0xF0);
    // These four bytes are the low 32 bits of the count. A total of 0 means "unknown" in FLAC, so
    // the file stays well formed. The high half of byte 21 belongs to another field and is kept by
    // the mask.
    for (int i = 22; i < 26; ++i)
        bytes[size_t(i)] = 0;
    return writeBytes(path, bytes);
}

std::string writeFlacWithGarbledAudio(const std::string& path, const Tone& tone)
{
    std::string bytes = readBytes(writeWav(path, tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    // After "fLaC" come metadata blocks, each a header byte (the top bit
    // marks the last) and a 24-bit length; the audio frames follow them.
    size_t at = 4;
    for (bool last = false; !last;) {
        if (at + 4 > bytes.size())
            throw std::runtime_error("no audio frames in " + path);
        // Read before `at` moves on, as the flag belongs to the block being skipped.
        last = uint8_t(bytes[at]) & 0x80;
        // A first block with length bytes 0, 0, 34 moves `at` from 4 to 42.
        at += 4 + ((size_t(uint8_t(bytes[at + 1])) << 16) | (size_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]));
    }
    // Metadata and file size stay as they were, and the filler depends on the position alone, so
    // each run writes the same bytes.
    for (size_t i = at; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) & 0x7F);   // never a frame's sync code (0xFF ...)
    return writeBytes(path, bytes);
}

} // namespace fixtures
