#include "tests/support/HostileCorpus.h"

#include <ogg/ogg.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace fixtures {

namespace {

using Row = CorpusRow;
using Outcome = CorpusRow::Outcome;
using Length = CorpusRow::Length;

constexpr int64_t kMp3FrameSamples = 1152;

// ------------------------------------------------------------ bytes

std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be32(uint32_t v) { return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; }

void putLe32(std::string& bytes, size_t at, uint32_t v) { bytes.replace(at, 4, le32(v)); }

// A RIFF chunk, padded to an even size.
std::string chunk(const std::string& id, const std::string& payload)
{
    return id + le32(uint32_t(payload.size())) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
}

std::string riffWave(const std::string& chunks) { return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

// The offset of the first chunk `id` of a RIFF file's top level.
size_t chunkAt(const std::string& bytes, const char* id)
{
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        if (bytes.compare(pos, 4, id) == 0)
            return pos;
        const uint32_t size = uint8_t(bytes[pos + 4]) | uint8_t(bytes[pos + 5]) << 8 | uint8_t(bytes[pos + 6]) << 16
            | uint32_t(uint8_t(bytes[pos + 7])) << 24;
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error(std::string("no ") + id + " chunk");
}

std::string randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes)
        b = char(random());
    return bytes;
}

// An ID3v2.4 tag holding `payload` zero bytes.
std::string id3Tag(size_t payload)
{
    std::string tag = "ID3";
    tag += {char(4), char(0), char(0)};
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += char((payload >> shift) & 0x7F);
    return tag + std::string(payload, '\0');
}

// An ID3v2.3 tag with one attached picture (APIC) of `size` bytes: a JPEG
// start followed by random bytes, which hold many false MPEG sync words.
std::string id3Picture(size_t size)
{
    std::string frame = std::string(1, '\0') + "image/jpeg" + '\0' + char(3) + '\0';
    frame += "\xFF\xD8\xFF\xE0" + randomBytes(size - 4, 77);
    const std::string body = "APIC" + be32(uint32_t(frame.size())) + std::string(2, '\0') + frame;
    std::string tag = "ID3";
    tag += {char(3), char(0), char(0)};
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += char((body.size() >> shift) & 0x7F);
    return tag + body;
}

// ------------------------------------------------------------ files

Tone tone(int rate, int channels, double seconds)
{
    Tone t;
    t.sampleRate = rate;
    t.channels = channels;
    t.frames = int64_t(std::lround(rate * seconds));
    return t;
}

// The tone as 16-bit PCM frames, as a data chunk holds them.
std::string pcm16(const Tone& t)
{
    std::string bytes;
    for (float s : toneSamples(t))
        bytes += le16(uint32_t(int16_t(std::lround(s * 32767.0f))) & 0xFFFF);
    return bytes;
}

std::string fmtPcm16(int channels, uint32_t rate)
{
    const uint32_t block = uint32_t(channels) * 2;
    return le16(1) + le16(uint32_t(channels)) + le32(rate) + le32(uint32_t(uint64_t(rate) * block)) + le16(block)
        + le16(16);
}

// A 16-bit WAV as libsndfile writes it, with `edit` applied to its bytes.
template <typename Edit>
void editedWav(const std::string& path, const Tone& t, Edit edit)
{
    std::string bytes = readBytes(writeWav(path, t));
    edit(bytes);
    writeBytes(path, bytes);
}

// A WAV whose fmt chunk is WAVE_FORMAT_MPEGLAYER3 and whose data chunk holds
// the bytes of an MP3 file.
void writeMp3InWav(const std::string& path, const Tone& t)
{
    const std::string mp3 = readBytes(writeMp3(path + ".tmp.mp3", t));
    std::remove((path + ".tmp.mp3").c_str());
    std::string fmt = le16(0x0055) + le16(uint32_t(t.channels)) + le32(uint32_t(t.sampleRate)) + le32(16000) + le16(1)
        + le16(0);
    // MPEGLAYER3WAVEFORMAT's extra bytes: wID, fdwFlags, nBlockSize, nFramesPerBlock, nCodecDelay.
    fmt += le16(12) + le16(1) + le32(2) + le16(418) + le16(1) + le16(1393);
    writeBytes(path, riffWave(chunk("fmt ", fmt) + chunk("fact", le32(uint32_t(t.frames))) + chunk("data", mp3)));
}

// The MPEG frames of an MP3 that libsndfile writes, each passed to `edit`
// (offset of the frame, its size); the ID3 tag in front is left as it is.
template <typename Edit>
std::string eachMp3Frame(std::string bytes, Edit edit)
{
    size_t at = id3v2End(bytes);
    for (size_t size; (size = layer3FrameSize(bytes, at)) != 0; at += size)
        edit(bytes, at, size);
    return bytes;
}

// A CBR MP3 at 48 kHz, where every frame has the same size without padding,
// with each header's bit-rate index set to 0: "free format", whose frame size
// only the distance between headers tells.
void writeFreeFormatMp3(const std::string& path, const Tone& t)
{
    if (t.sampleRate != 48000)
        throw std::runtime_error("free format needs unpadded frames: 48 kHz");
    int frames = 0;
    const std::string bytes = eachMp3Frame(readBytes(writeMp3(path, t)), [&](std::string& b, size_t at, size_t) {
        b[at + 2] = char(uint8_t(b[at + 2]) & 0x0F);
        ++frames;
    });
    if (frames < 3)
        throw std::runtime_error("too few MPEG frames in " + path);
    writeBytes(path, bytes);
}

// The MP3's Info frame alone: a header that tells a length of nothing.
void writeInfoFrameOnly(const std::string& path)
{
    const std::string bytes = readBytes(writeMp3(path, tone(44100, 2, 0.1)));
    const size_t first = id3v2End(bytes);
    const size_t size = layer3FrameSize(bytes, first);
    if (bytes.compare(first + 36, 4, "Info") != 0 && bytes.find("Info", first) > first + size)
        throw std::runtime_error("no Info frame first in " + path);
    writeBytes(path, bytes.substr(0, first + size));
}

// Random bytes with an MPEG-1 layer III sync word and header at random
// places, too far apart to chain into frames.
std::string randomWithSyncWords()
{
    std::string bytes = randomBytes(65536, 4242);
    std::mt19937 random(99);
    for (int i = 0; i < 128; ++i)
        bytes.replace(random() % (bytes.size() - 4), 4, "\xFF\xFB\x90\x64");
    return bytes;
}

// Valid MPEG-1 layer III headers (128 kbit/s, 44.1 kHz, padded: 418 bytes)
// back to back, each followed by random bytes for side information and data.
// Found by the fuzz target: such data makes libmpg123 read bytes of earlier
// frames that a seek does not clear, so that after a seek back to the start
// this noise decoded otherwise (2e-4 apart, 28105 frames in).
std::string garbageFrames()
{
    std::string bytes;
    const std::string payload = randomBytes(418 * 40, 49);
    for (size_t i = 0; i < 40; ++i)
        bytes += "\xFF\xFB\x92\x64" + payload.substr(i * 418 + 4, 414);
    return bytes;
}

// ------------------------------------------------------------ rows

Row refused(std::string name, std::string fileName, std::function<void(const std::string&)> make, std::string phrase)
{
    Row row;
    row.name = std::move(name);
    row.fileName = std::move(fileName);
    row.make = std::move(make);
    row.outcome = Outcome::Refused;
    row.phrase = std::move(phrase);
    return row;
}

Row either(std::string name, std::string fileName, std::function<void(const std::string&)> make)
{
    Row row;
    row.name = std::move(name);
    row.fileName = std::move(fileName);
    row.make = std::move(make);
    row.outcome = Outcome::Either;
    return row;
}

// Plays exactly the tone's frames, its length told at open.
Row plays(std::string name, std::string fileName, const Tone& t, std::function<void(const std::string&, const Tone&)> make,
          double maxError = -1)
{
    Row row;
    row.name = std::move(name);
    row.fileName = std::move(fileName);
    row.make = [make, t](const std::string& path) { make(path, t); };
    row.format = {t.channels, t.sampleRate};
    row.minFrames = row.maxFrames = t.frames;
    row.tone = t;
    row.maxError = maxError;
    return row;
}

Row frames(Row row, int64_t min, int64_t max)
{
    row.minFrames = min;
    row.maxFrames = max;
    return row;
}

Row unknownLength(Row row)
{
    row.length = Length::Unknown;
    return row;
}

Row claims(Row row, int64_t claimed)
{
    row.length = Length::Claimed;
    row.claimed = claimed;
    return row;
}

const auto wavAs = [](int format) {
    return [format](const std::string& path, const Tone& t) { writeWav(path, t, format); };
};
const auto mp3 = [](bool vbr) {
    return [vbr](const std::string& path, const Tone& t) { writeMp3(path, t, vbr); };
};

// Without an Info frame nothing tells the encoder delay (576 + the decoder's
// 529 samples) or the padding of the last frame (less than one frame), so
// gapless trimming cannot remove them: less than two MPEG-1 frames more.
Row padded(Row row)
{
    const int64_t written = row.tone.frames;
    return frames(std::move(row), written, written + 2 * kMp3FrameSamples - 1);
}

// Ogg Vorbis with audio on the setup header's page, then a page without a
// granule position, then 3000 bytes of the serial number's bytes over and
// over, then the last page. A page seek to the start (ov_pcm_seek_page, also
// under ov_pcm_seek) reads through the garbage, finds no page with a granule
// position before its target, and pages in the last page it had read, whose
// bytes the sync buffer has since moved: there a header of the same serial
// number reads (with this phase of the garbage), whose lacing values do not
// match the body, and libogg's next page-in moves a negative size (an ASan
// report; a crash without it).
std::string vorbisWithStalePage(const std::string& path)
{
    constexpr size_t garbage = 3000, phase = 2;
    const Tone t = tone(44100, 2, 3.5);
    const std::string bytes = readBytes(writeVorbis(path, {{t, 0, 1000, 12}}));
    std::vector<std::string> pages;
    for (size_t at = 0; at + 27 <= bytes.size();) {
        const size_t segments = uint8_t(bytes[at + 26]);
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i)
            body += uint8_t(bytes[at + 27 + i]);
        pages.push_back(bytes.substr(at, 27 + segments + body));
        at += pages.back().size();
    }
    if (pages.size() < 4)
        throw std::runtime_error("too few pages in " + path);
    std::string next = pages[2];
    next.replace(6, 8, std::string(8, '\xFF')); // granule position -1
    ogg_page page{reinterpret_cast<unsigned char*>(next.data()), long(27 + uint8_t(next[26])),
                  reinterpret_cast<unsigned char*>(next.data()) + 27 + uint8_t(next[26]),
                  long(next.size()) - 27 - uint8_t(next[26])};
    ogg_page_checksum_set(&page);
    std::string serial;
    while (serial.size() < garbage + phase + 4)
        serial += bytes.substr(14, 4);
    return pages[0] + pages[1] + next + serial.substr(phase, garbage) + pages.back();
}

std::vector<Row> makeCorpus()
{
    std::vector<Row> rows;

    // ---- refused, each with a name that the error text must show as written
    rows.push_back(refused("Empty", "new\nline.mp3", [](const std::string& p) { writeBytes(p, ""); }, "no audio data"));
    rows.push_back(refused("Id3TagOnly", "tag only.mp3", [](const std::string& p) { writeBytes(p, id3Tag(300)); },
                           "no audio data"));
    rows.push_back(refused("HeaderOnlyWav", "header.wav", [](const std::string& p) { writeTone(p, 44100, 2, 0); },
                           "no audio data"));
    rows.push_back(refused("Mp3InfoFrameOnly", "info.only.mp3", writeInfoFrameOnly, "no audio data"));
    // A FLAC's metadata alone: its STREAMINFO tells a second of audio.
    rows.push_back(refused("FlacHeaderOnly", "header.flac",
                           [](const std::string& p) {
                               const std::string b = readBytes(writeWav(p, tone(44100, 2, 1.0), SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
                               writeBytes(p, b.substr(0, b.find("\xFF\xF8")));
                           },
                           "no audio data"));
    // Found by the fuzz target: the last metadata block (the Vorbis comment)
    // claims 10 bytes more than it holds, so libFLAC reads into the first
    // frame and decodes nothing, although the header tells a second; a seek
    // back to the start used to find every frame, so a replay sounded what
    // the first play had not.
    rows.push_back(refused("FlacCommentSwallowsFirstFrame", "lying comment.flac",
                           [](const std::string& p) {
                               std::string b = readBytes(writeWav(p, tone(44100, 2, 1.0), SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
                               b.erase(b.find("\xFF\xF8") - 10, 10);
                               writeBytes(p, b);
                           },
                           "the audio data is damaged"));
    rows.push_back(refused("RandomBytes", "<b>noise & more.mp3",
                           [](const std::string& p) { writeBytes(p, randomBytes(65536, 12345)); }, "not an audio file"));
    rows.push_back(refused("Id3ThenRandomBytes", "noise2.mp3",
                           [](const std::string& p) { writeBytes(p, id3Tag(100) + randomBytes(4096, 12345)); },
                           "not an audio file"));
    rows.push_back(refused("RandomBytesWithSyncWords", "sync words.mp3",
                           [](const std::string& p) { writeBytes(p, randomWithSyncWords()); }, "not an audio file"));
    rows.push_back(refused("NineChannels", "nine.channels.wav", [](const std::string& p) { writeTone(p, 44100, 9, 100); },
                           "unsupported format: 9 channels"));
    rows.push_back(refused("ThousandChannels", "back\\slash.wav",
                           [](const std::string& p) { writeTone(p, 44100, 1024, 10); },
                           "unsupported format: 1024 channels"));
    rows.push_back(refused("OneHertz", "c:one hertz.wav", [](const std::string& p) { writeTone(p, 1, 1, 10); },
                           "unsupported sample rate: 1 Hz"));
    rows.push_back(refused("TooFast", "fast.wav", [](const std::string& p) { writeTone(p, 768000, 1, 100); },
                           "unsupported sample rate: 768000 Hz"));
    rows.push_back(refused("HighestRate", "\xC4\x8C" "apek \xC3\x9F\xC3\xB8 \xD0\x82.wav",
                           [](const std::string& p) {
                               writeBytes(p, riffWave(chunk("fmt ", fmtPcm16(1, 0x7FFFFFFF))
                                                      + chunk("data", std::string(2000, '\1'))));
                           },
                           "unsupported sample rate: 2147483647 Hz"));

    // ---- plain and odd encodings
    rows.push_back(plays("Wav16", "my song.wav", tone(44100, 2, 1.0), wavAs(SF_FORMAT_WAV | SF_FORMAT_PCM_16), 1.0 / 32767));
    rows.push_back(plays("WavFloat", "a.wav", tone(44100, 2, 1.0), wavAs(SF_FORMAT_WAV | SF_FORMAT_FLOAT), 0.0));
    rows.push_back(plays("Wav24Mono48k", "a.wav", tone(48000, 1, 1.0), wavAs(SF_FORMAT_WAV | SF_FORMAT_PCM_24),
                         1.0 / 8388607));
    rows.push_back(plays("Wav8Bit", "eight\nbit.wav", tone(22050, 1, 0.5), wavAs(SF_FORMAT_WAV | SF_FORMAT_PCM_U8),
                         1.0 / 127));
    rows.push_back(plays("WavMuLaw", "mu.law.wav", tone(8000, 1, 0.5), wavAs(SF_FORMAT_WAV | SF_FORMAT_ULAW), 0.02));
    rows.push_back(plays("WavALaw", "a-law.wav", tone(8000, 1, 0.5), wavAs(SF_FORMAT_WAV | SF_FORMAT_ALAW), 0.02));
    {
        // ADPCM codes whole blocks, the last one filled up. A soft low tone,
        // which the coders' step sizes follow from the first sample.
        Tone t = tone(22050, 2, 0.5);
        t.frequency = 110;
        t.amplitude = 0.25;
        // libsndfile's IMA writer fills up with silence and its fact chunk
        // tells half the frames: the whole blocks play, up to 2041 frames more.
        rows.push_back(frames(plays("WavImaAdpcm", "ima.wav", t, wavAs(SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM), 0.03),
                              t.frames, t.frames + 2041));
        // Its MS writer fills up with stale samples of the block before, and
        // its fact chunk tells the frames written: exactly those play.
        rows.push_back(plays("WavMsAdpcm", "ms.wav", t, wavAs(SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM), 0.03));
    }
    rows.push_back(plays("WavExtensible51", "5.1 surround.wav", tone(48000, 6, 0.5),
                         wavAs(SF_FORMAT_WAVEX | SF_FORMAT_PCM_16), 1.0 / 32767));
    rows.push_back(plays("Rf64", "a.rf64.wav", tone(44100, 2, 0.5), wavAs(SF_FORMAT_RF64 | SF_FORMAT_PCM_16),
                         1.0 / 32767));
    rows.push_back(plays("FlacNamedMp3", "flac.mp3", tone(44100, 2, 1.0), wavAs(SF_FORMAT_FLAC | SF_FORMAT_PCM_16),
                         1.0 / 32767));
    rows.push_back(unknownLength(plays("FlacWithoutLength", "a.flac", tone(44100, 2, 1.0),
                                       [](const std::string& p, const Tone& t) { writeFlacWithoutLength(p, t); },
                                       1.0 / 32767)));

    // ---- lying sizes and cuts
    {
        const Tone t = tone(44100, 2, 0.5);
        // One byte short of the last frame: the data chunk claims a frame more than it holds.
        rows.push_back(frames(plays("WavCutMidFrame", "cut.wav", t,
                                    [](const std::string& p, const Tone& t) {
                                        editedWav(p, t, [](std::string& b) { b.resize(b.size() - 1); });
                                    },
                                    1.0 / 32767),
                              t.frames - 1, t.frames - 1));
        rows.push_back(plays("WavDataSizeTooLarge", "large.wav", t,
                             [](const std::string& p, const Tone& t) {
                                 editedWav(p, t, [](std::string& b) { putLe32(b, chunkAt(b, "data") + 4, 0x7FFFFFF0); });
                             },
                             1.0 / 32767));
        rows.push_back(frames(plays("WavDataSizeTooSmall", "small.wav", t,
                                    [](const std::string& p, const Tone& t) {
                                        editedWav(p, t, [&](std::string& b) {
                                            putLe32(b, chunkAt(b, "data") + 4, uint32_t(t.frames / 2 * 4));
                                        });
                                    },
                                    1.0 / 32767),
                              t.frames / 2, t.frames / 2));
        rows.push_back(plays("WavDataSizeUnset", "stream.wav", t,
                             [](const std::string& p, const Tone& t) {
                                 editedWav(p, t, [](std::string& b) {
                                     putLe32(b, 4, 0xFFFFFFFF);
                                     putLe32(b, chunkAt(b, "data") + 4, 0xFFFFFFFF);
                                 });
                             },
                             1.0 / 32767));
        // A recorder killed before it wrote the sizes leaves 0 in the RIFF
        // and data sizes (writing to a pipe, 0xFFFFFFFF), and maybe part of
        // a frame at the end: every whole frame after the header plays.
        for (const uint32_t unset : {0u, 0xFFFFFFFFu}) {
            rows.push_back(plays(unset == 0 ? "WavHeaderNeverFinished" : "WavHeaderFromAPipe",
                                 unset == 0 ? "killed recorder.wav" : "piped.wav", t,
                                 [unset](const std::string& p, const Tone& t) {
                                     editedWav(p, t, [unset](std::string& b) {
                                         putLe32(b, 4, unset);
                                         putLe32(b, chunkAt(b, "data") + 4, unset);
                                         b += "\x12\x34\x56"; // three bytes of a stereo 16-bit frame
                                     });
                                 },
                                 1.0 / 32767));
        }
        rows.push_back(plays("WavRiffSizeTooSmall", "riff.wav", t,
                             [](const std::string& p, const Tone& t) {
                                 editedWav(p, t, [](std::string& b) { putLe32(b, 4, 4); });
                             },
                             1.0 / 32767));
        rows.push_back(refused("WavFmtSizeTooLarge", "fmt.wav",
                               [](const std::string& p) {
                                   writeBytes(p, riffWave("fmt " + le32(0xFFFFFF00) + fmtPcm16(2, 44100)
                                                          + chunk("data", pcm16(tone(44100, 2, 0.1)))));
                               },
                               "not an audio file"));
        const Tone f = tone(44100, 2, 1.0);
        // The header claims the whole tone; decoding stops with an error at
        // the cut, after every whole frame before it.
        Row cutFlac = claims(frames(plays("FlacCutMidFrame", "cut.flac", f,
                                          [](const std::string& p, const Tone& t) {
                                              const std::string b = readBytes(writeWav(p, t, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
                                              writeBytes(p, b.substr(0, b.size() * 2 / 3));
                                          },
                                          1.0 / 32767),
                                    f.frames / 3, f.frames * 2 / 3),
                             f.frames);
        cutFlac.ends = Decoder::Status::Error;
        rows.push_back(cutFlac);
        // Found by the fuzz target: the cut FLAC with one bit flipped fails
        // to decode at the damage, after which libsndfile refuses to seek
        // back to the start; where the damage is in the first frame, even a
        // freshly opened file cannot seek to it.
        const auto cutAndFlip = [cut = cutFlac.make](const std::string& p, auto where) {
            cut(p);
            std::string b = readBytes(p);
            const size_t at = where(b);
            b[at] = char(b[at] ^ 0x02);
            writeBytes(p, b);
        };
        rows.push_back(either("FlacCutAndDamaged", "damaged.flac", [cutAndFlip](const std::string& p) {
            // The CRC-16 that ends the last whole frame, just before the
            // sync code of the frame that is cut: that frame fails its check.
            cutAndFlip(p, [](const std::string& b) {
                const size_t last = b.rfind("\xFF\xF8");
                if (last == std::string::npos || last <= b.find("\xFF\xF8"))
                    throw std::runtime_error("fewer than two FLAC frames");
                return last - 1;
            });
        }));
        rows.push_back(either("FlacCutAndFirstFrameDamaged", "damaged first.flac", [cutAndFlip](const std::string& p) {
            // Halfway between the first two frame sync codes.
            cutAndFlip(p, [](const std::string& b) {
                const size_t first = b.find("\xFF\xF8");
                return (first + b.find("\xFF\xF8", first + 2)) / 2;
            });
        }));
    }

    // ---- MPEG audio
    rows.push_back(plays("Mp3Cbr", "a.mp3", tone(44100, 2, 2.0), mp3(false), 0.05));
    // MPEG-2: at this rate LAME's CBR frames (104 bytes) are too small for
    // an Info frame and the LAME tag, so none is written.
    rows.push_back(padded(plays("Mp3CbrMono22kWithoutInfo", "a.mp3", tone(22050, 1, 2.0), mp3(false))));
    rows.push_back(plays("Mp3VbrMono22k", "a.mp3", tone(22050, 1, 2.0), mp3(true), 0.05));
    rows.push_back(plays("Mp3VbrWithXing", "a.mp3", tone(44100, 2, 2.0), mp3(true), 0.05));
    rows.push_back(padded(plays("Mp3VbrWithoutXing", "a.mp3", tone(44100, 2, 3.0),
                                [](const std::string& p, const Tone& t) { writeVbrMp3WithoutXing(p, t); })));
    rows.push_back(plays("Mp3NamedWav", "mp3.wav", tone(44100, 2, 2.0), mp3(false), 0.05));
    rows.push_back(plays("Mp3InsideWav", "a.wav", tone(44100, 2, 2.0), writeMp3InWav, 0.05));
    {
        // The Info frame claims the whole tone; the length is what decoding
        // the remaining half really yields.
        const Tone t = tone(44100, 2, 3.0);
        for (bool vbr : {false, true}) {
            rows.push_back(frames(plays(vbr ? "Mp3VbrTruncated" : "Mp3CbrTruncated", "a.mp3", t,
                                        [vbr](const std::string& p, const Tone& t) { writeTruncatedMp3(p, t, vbr); }),
                                  t.frames * 4 / 10 + 1, t.frames * 6 / 10 - 1));
        }
    }
    // Found by the fuzz target: a VBR MP3 whose Info frame tells more frames
    // than are left after 400 bytes near its end are overwritten; libmpg123's
    // trimming then decoded 1246 frames fewer after a seek back to the start.
    rows.push_back(either("Mp3VbrDamagedNearTheEnd", "damaged.mp3", [](const std::string& p) {
        std::string b = readBytes(writeMp3(p, tone(44100, 2, 2.0), true));
        b.replace(b.size() - 964, 400, 400, '\xDF');
        writeBytes(p, b);
    }));
    {
        // Two MP3s one after the other, 8 kHz mono, then 44.1 kHz stereo: the
        // second plays converted to the first one's format, at its own
        // speed (its 2 s are 16000 frames, plus its untrimmed delay and
        // padding). The scan counts its frames as if at 8 kHz, so the length
        // told at open is a guess that the end of decoding settles.
        const Tone first = tone(8000, 1, 1.0);
        Row joined = plays("Mp3TwoRatesJoined", "joined.mp3", first, [](const std::string& p, const Tone& t) {
            const std::string low = readBytes(writeMp3(p, t));
            const std::string high = readBytes(writeMp3(p, tone(44100, 2, 2.0)));
            writeBytes(p, low + high);
        });
        // Each part padded as an MP3 without Info frame is (see padded()).
        joined = frames(std::move(joined), first.frames + 16000, first.frames + 16000 + 4 * kMp3FrameSamples);
        joined.length = Length::Guessed;
        rows.push_back(joined);
    }
    // LAME's frames at 8 kHz are too small for an Info frame, too.
    rows.push_back(padded(plays("Mp3Mpeg25At8k", "8\\kHz.mp3", tone(8000, 1, 1.0), mp3(false))));
    rows.push_back(plays("Mp3FreeFormat", "\xD0\x82urdevdan \xC5\xA1\xC4\x8D\xC5\xBE.mp3", tone(48000, 2, 1.0),
                         writeFreeFormatMp3, 0.05));
    rows.push_back(plays("Mp3With1_5MBPicture", "cover art.mp3", tone(44100, 2, 1.0),
                         [](const std::string& p, const Tone& t) {
                             const std::string audio = readBytes(writeMp3(p, t));
                             writeBytes(p, id3Picture(1536 * 1024) + audio);
                         },
                         0.05));
    {
        // Valid headers make valid frames: the noise their random data
        // describes plays, 1152 frames each, nothing trimmed.
        Row noise = either("Mp3GarbageFrames", "garbage.mp3", [](const std::string& p) { writeBytes(p, garbageFrames()); });
        noise.outcome = Outcome::Plays;
        noise.format = {2, 44100};
        noise.minFrames = noise.maxFrames = 40 * kMp3FrameSamples;
        rows.push_back(noise);
    }

    // ---- Ogg Vorbis
    rows.push_back(either("VorbisStalePageAtTheStart", "stale page.ogg",
                          [](const std::string& p) { writeBytes(p, vorbisWithStalePage(p)); }));

    return rows;
}

} // namespace

void PrintTo(const CorpusRow& row, std::ostream* out) { *out << row.name; }

const std::vector<CorpusRow>& hostileCorpus()
{
    static const std::vector<CorpusRow> rows = makeCorpus();
    return rows;
}

} // namespace fixtures
