#include "tests/support/RealWorldFiles.h"

#include "tests/support/AudioFixtures.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fixtures {

void runTool(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("cannot start " + argv[0]);
    if (child == 0) {
        // The tools talk on stderr only when something goes wrong.
        execvp(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const std::string& a : argv)
            line += a + " ";
        throw std::runtime_error("failed: " + line + "(install it with scripts/setup.sh)");
    }
}

namespace {

using Row = RealWorldRow;

// ------------------------------------------------------------ references

std::vector<float> rawFloats(const std::string& path)
{
    const std::string bytes = readBytes(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    std::remove(path.c_str());
    return samples;
}

std::vector<float> soxDecode(const std::string& path)
{
    runTool({"sox", "-V1", path, "-t", "f32", path + ".f32"});
    return rawFloats(path + ".f32");
}

// libvorbisfile's own command-line decoder, to 16-bit samples.
std::vector<float> oggdecDecode(const std::string& path)
{
    runTool({"oggdec", "-Q", "-R", "-b", "16", "-e", "0", "-s", "1", "-o", path + ".s16", path});
    const std::string bytes = readBytes(path + ".s16");
    std::remove((path + ".s16").c_str());
    std::vector<float> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8)) / 32768.0f;
    return samples;
}

// libopusfile's own command-line decoder, to floats at 48 kHz.
std::vector<float> opusdecDecode(const std::string& path)
{
    runTool({"opusdec", "--quiet", "--float", path, path + ".f32"});
    return rawFloats(path + ".f32");
}

// The mpg123 command-line player, gapless as it plays by default.
std::vector<float> mpg123Decode(const std::string& path)
{
    runTool({"mpg123", "-q", "-e", "f32", "-O", path + ".f32", path});
    return rawFloats(path + ".f32");
}

// The samples written: for lossless codecs that no other tool reads.
std::vector<float> writtenBy(const Tone& tone)
{
    return toneSamples(tone);
}

// libsndfile alone, from a plain open to its end: for a kind that only it
// reads.
std::vector<float> sndfileDecode(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        throw std::runtime_error("libsndfile cannot read " + path);
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    std::vector<float> samples;
    std::vector<float> buffer(size_t(4096) * size_t(info.channels));
    for (sf_count_t n; (n = sf_readf_float(file, buffer.data(), 4096)) > 0;)
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + n * info.channels);
    sf_close(file);
    return samples;
}

// ------------------------------------------------------------ files

// A sweep from sox at `rate`, `channels`, lasting `seconds`.
void soxSweep(const std::string& path, int rate, int channels, const std::string& seconds,
              const std::vector<std::string>& encoding)
{
    std::vector<std::string> args{"sox", "-V1", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels)};
    args.insert(args.end(), encoding.begin(), encoding.end());
    for (const std::string& a : {path, std::string("synth"), seconds, std::string("sine"), std::string("300-3000"),
                                 std::string("vol"), std::string("0.5")})
        args.push_back(a);
    runTool(args);
}

// The same sweep as 16-bit PCM, for the encoders that take a WAV.
std::string pcmSweep(const std::string& path, int rate, int channels, const std::string& seconds)
{
    const std::string pcm = path + ".source.wav";
    soxSweep(pcm, rate, channels, seconds, {"-b", "16"});
    return pcm;
}

// The Ogg CRC-32 of a page whose CRC field is zero.
uint32_t oggCrc(const std::string& page)
{
    uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Adds `offset` to the granule position of every page that has one (audio
// pages: the header pages say 0), and mends the pages' CRCs: a stream cut
// from a longer one, or written by an encoder that starts counting
// elsewhere.
void shiftGranules(const std::string& path, int64_t offset)
{
    std::string bytes = readBytes(path);
    for (size_t at = 0; at + 27 <= bytes.size();) {
        if (bytes.compare(at, 4, "OggS") != 0)
            throw std::runtime_error("no Ogg page at " + std::to_string(at) + " of " + path);
        const size_t segments = uint8_t(bytes[at + 26]);
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            size += uint8_t(bytes[at + 27 + i]);
        int64_t granule = 0;
        for (int i = 7; i >= 0; --i)
            granule = granule << 8 | uint8_t(bytes[at + 6 + size_t(i)]);
        if (granule > 0) {
            granule += offset;
            for (int i = 0; i < 8; ++i)
                bytes[at + 6 + size_t(i)] = char(uint64_t(granule) >> (8 * i));
        }
        for (int i = 0; i < 4; ++i)
            bytes[at + 22 + size_t(i)] = 0;
        const uint32_t crc = oggCrc(bytes.substr(at, size));
        for (int i = 0; i < 4; ++i)
            bytes[at + 22 + size_t(i)] = char(crc >> (8 * i));
        at += size;
    }
    writeBytes(path, bytes);
}

void oggencWithGranulesShifted(const std::string& path, int64_t offset)
{
    const std::string pcm = pcmSweep(path, 44100, 2, "4");
    runTool({"oggenc", "-Q", "-q", "4", "-o", path, pcm});
    std::remove(pcm.c_str());
    shiftGranules(path, offset);
}

void ffmpegEncode(const std::string& path, const std::vector<std::string>& codec, const std::string& seconds = "2")
{
    const std::string pcm = pcmSweep(path, 44100, 2, seconds);
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", pcm};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path);
    runTool(args);
    std::remove(pcm.c_str());
}

Tone tone(int rate, int channels, int64_t frames)
{
    Tone t;
    t.sampleRate = rate;
    t.channels = channels;
    t.frames = frames;
    return t;
}

Row refused(std::string name, std::string fileName, std::function<void(const std::string&)> make, std::string text)
{
    Row row;
    row.name = std::move(name);
    row.fileName = std::move(fileName);
    row.make = std::move(make);
    row.refusal = std::move(text);
    return row;
}

Row plays(std::string name, std::string fileName, AudioFormat format, std::function<void(const std::string&)> make,
          std::function<std::vector<float>(const std::string&)> reference, double maxError)
{
    Row row;
    row.name = std::move(name);
    row.fileName = std::move(fileName);
    row.make = std::move(make);
    row.format = format;
    row.reference = std::move(reference);
    row.maxError = maxError;
    return row;
}

// GSM 6.10 decodes to 13-bit samples; libsndfile and sox scale them alike.
constexpr double kGsmError = 1.0 / 32768;
// 16-bit references: rounding to the nearest step.
constexpr double kSixteenBit = 0.5 / 32768 + 1e-7;

std::vector<Row> makeRows()
{
    std::vector<Row> rows;

    // ---- codecs libsndfile cannot seek in: a resume decodes forward.
    // 12.2718 s at 8 kHz: 98174 frames, 613.6 GSM frames, an odd number of
    // them. Its fact chunk tells 98174; sox and ffmpeg play the 614 whole
    // GSM frames (98240); libsndfile decodes one 320-frame block of noise
    // more (98560). It ends where the fact chunk says.
    {
        Row gsm = plays("GsmWavOddBlocks", "voice memo.wav", {1, 8000},
                        [](const std::string& p) { soxSweep(p, 8000, 1, "12.2718", {"-e", "gsm-full-rate"}); },
                        soxDecode, kGsmError);
        gsm.dropAtEnd = 98240 - 98174;
        gsm.pauseAndResume = true;
        rows.push_back(gsm);
    }
    // sox writes GSM 6.10 in WAV only, and reads it there only; libsndfile
    // writes and reads it in AIFF as well.
    {
        const Tone t = tone(8000, 1, 8000 * 6);
        Row gsm = plays("GsmAiff", "memo.aiff", {1, 8000},
                        [t](const std::string& p) { writeWav(p, t, SF_FORMAT_AIFF | SF_FORMAT_GSM610); },
                        sndfileDecode, 0.0);
        gsm.pauseAndResume = true;
        rows.push_back(gsm);
    }
    {
        // libsndfile writes DWVW mono only.
        const Tone t = tone(44100, 1, 44100 * 4);
        Row dwvw = plays("Dwvw16Aiff", "take 1.aiff", {1, 44100},
                         [t](const std::string& p) { writeWav(p, t, SF_FORMAT_AIFF | SF_FORMAT_DWVW_16); },
                         [t](const std::string&) { return writtenBy(t); }, 1.0 / 32767);
        dwvw.pauseAndResume = true;
        rows.push_back(dwvw);
    }

    // ---- Ogg: as the format's reference decoders decode, libvorbisfile's
    // oggdec and libopusfile's opusdec (with the pre-skip and end trimming).
    // The granule positions of every page 1024 lower: the first page's
    // position tells fewer frames than it decodes, and the format's
    // reference decoder drops the excess at the start (1024 frames).
    rows.push_back(plays("VorbisStartTrimmed", "organ.ogg", {2, 44100},
                         [](const std::string& p) { oggencWithGranulesShifted(p, -1024); }, oggdecDecode, kSixteenBit));
    // Cut from a longer stream: the positions start 10 s in.
    rows.push_back(plays("VorbisStartsLate", "stream.ogg", {2, 44100},
                         [](const std::string& p) { oggencWithGranulesShifted(p, 441000); }, oggdecDecode, kSixteenBit));
    // Through libvorbis, with the packets' positions 1 s higher and pages
    // that end inside packets.
    rows.push_back(plays("VorbisLibvorbisStartsLate", "cut from a stream.ogg", {2, 44100},
                         [](const std::string& p) { writeVorbis(p, {{tone(44100, 2, 88200), 44100, 500}}); },
                         oggdecDecode, kSixteenBit));
    // Audio on the setup header's page, as from some encoders of libvorbis
    // 1.0's time: the reference decoder starts at the next page, 12 packets
    // in (11840 frames here); the length, a seek and a resume count from
    // there too.
    {
        Row row = plays("VorbisAudioOnSetupPage", "old rip.ogg", {2, 44100},
                        [](const std::string& p) { writeVorbis(p, {{tone(44100, 2, 132300), 0, 1000, 12}}); },
                        oggdecDecode, kSixteenBit);
        row.pauseAndResume = true;
        rows.push_back(row);
    }
    // Such links chained, around one whose positions start 7 s in: only the
    // first link loses what its setup page holds (the others play whole as
    // the stream is read on), while seeks into any link must land on the
    // frame that reading on reaches.
    {
        Row row = plays("VorbisChainedAudioOnSetupPages", "old rips joined.ogg", {2, 44100},
                        [](const std::string& p) {
                            Tone first = tone(44100, 2, 66150), second = tone(44100, 2, 44100),
                                 third = tone(44100, 2, 52920);
                            second.frequency = 660;
                            third.frequency = 550;
                            writeVorbis(p, {{first, 0, 1000, 12}, {second, 7 * 44100, 700}, {third, 0, 1000, 16}});
                        },
                        oggdecDecode, kSixteenBit);
        row.pauseAndResume = true;
        rows.push_back(row);
    }
    // Two files joined, as a stream recorder or a plain concatenation
    // leaves them: a chained stream, of which libsndfile plays the first
    // link only.
    rows.push_back(plays("VorbisChained", "recorded stream.ogg", {2, 44100},
                         [](const std::string& p) {
                             std::string joined;
                             for (const char* seconds : {"2", "3"}) {
                                 const std::string pcm = pcmSweep(p, 44100, 2, seconds);
                                 runTool({"oggenc", "-Q", "-o", p, pcm});
                                 std::remove(pcm.c_str());
                                 joined += readBytes(p);
                             }
                             writeBytes(p, joined);
                         },
                         oggdecDecode, kSixteenBit));
    rows.push_back(plays("OpusChained", "two talks.opus", {2, 48000},
                         [](const std::string& p) {
                             std::string joined;
                             for (const char* seconds : {"2", "3"}) {
                                 ffmpegEncode(p, {"-c:a", "libopus"}, seconds);
                                 joined += readBytes(p);
                             }
                             writeBytes(p, joined);
                         },
                         opusdecDecode, 1e-6));
    rows.push_back(plays("OpusFromFfmpeg", "talk.opus", {2, 48000},
                         [](const std::string& p) { ffmpegEncode(p, {"-c:a", "libopus", "-b:a", "96k"}); },
                         opusdecDecode, 1e-6));
    rows.push_back(plays("OpusNamedMp3", "talk.mp3", {2, 48000},
                         [](const std::string& p) { ffmpegEncode(p, {"-c:a", "libopus", "-f", "ogg"}); },
                         opusdecDecode, 1e-6));

    // ---- a VBR MP3 cut short: its Info frame tells more frames than the
    // file holds, so the end is not trimmed; the LAME tag still tells the
    // encoder delay, which is cut at the start as mpg123 cuts it.
    rows.push_back(plays("Mp3LameV2Cut60", "m-lame-v2-cut60.mp3", {2, 44100},
                         [](const std::string& p) {
                             const std::string pcm = pcmSweep(p, 44100, 2, "10");
                             runTool({"lame", "--quiet", "-V2", pcm, p});
                             std::remove(pcm.c_str());
                             const std::string bytes = readBytes(p);
                             writeBytes(p, bytes.substr(0, bytes.size() * 6 / 10));
                         },
                         mpg123Decode, 3.3e-5));

    // ---- kinds no decoder here reads: named in the refusal.
    rows.push_back(refused("AacAdts", "song.aac",
                           [](const std::string& p) { ffmpegEncode(p, {"-c:a", "aac"}); },
                           "cannot play %: AAC audio in ADTS frames is not supported"));
    rows.push_back(refused("AacM4a", "x.m4a", [](const std::string& p) { ffmpegEncode(p, {"-c:a", "aac"}); },
                           "cannot play %: AAC audio in an MP4 file is not supported"));
    rows.push_back(refused("AacM4aFastStart", "y.m4a",
                           [](const std::string& p) { ffmpegEncode(p, {"-c:a", "aac", "-movflags", "+faststart"}); },
                           "cannot play %: AAC audio in an MP4 file is not supported"));
    rows.push_back(refused("OpusWebm", "clip.webm", [](const std::string& p) { ffmpegEncode(p, {"-c:a", "libopus"}); },
                           "cannot play %: Opus audio in a WebM file is not supported"));
    rows.push_back(refused("VorbisMatroska", "clip.mka",
                           [](const std::string& p) { ffmpegEncode(p, {"-c:a", "libvorbis"}); },
                           "cannot play %: Vorbis audio in a Matroska file is not supported"));
    rows.push_back(refused("AacMatroskaNamedMp3", "clip.mp3",
                           [](const std::string& p) { ffmpegEncode(p, {"-c:a", "aac", "-f", "matroska"}); },
                           "cannot play %: AAC audio in a Matroska file is not supported"));
    rows.push_back(refused("Pcm64Wav", "sixty-four.wav",
                           [](const std::string& p) { ffmpegEncode(p, {"-c:a", "pcm_s64le"}); },
                           "cannot play %: 64-bit integer PCM in a WAV file is not supported"));
    return rows;
}

} // namespace

void PrintTo(const RealWorldRow& row, std::ostream* out) { *out << row.name; }

const std::vector<RealWorldRow>& realWorldFiles()
{
    static const std::vector<RealWorldRow> rows = makeRows();
    return rows;
}

} // namespace fixtures
