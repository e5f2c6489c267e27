#pragma once
// Tiny audio files made at test time, and the folder that holds them.

#include "tests/support/ScratchDir.h"

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// The folder a test's files go to.
using TempDir = testing_support::ScratchDir;

// A sine tone; samples beyond [-1, 1] (amplitude > 1) are clipped, which
// makes a square-ish wave at full scale.
struct Tone {
    int sampleRate = 44100;
    int channels = 2;
    int64_t frames = 4410;
    double frequency = 440.0;
    double amplitude = 0.5;
    // Frames of silence after the tone, part of the same file.
    int64_t silence = 0;
};

// The tone's samples, then its silence, interleaved, as written by the
// functions below.
std::vector<float> toneSamples(const Tone& tone);

// Writes the tone through libsndfile in sfFormat (any major/minor pair it
// writes, e.g. SF_FORMAT_FLAC | SF_FORMAT_PCM_16) whatever the file name says.
// Returns path; throws std::runtime_error on failure.
std::string writeWav(const std::string& path, const Tone& tone, int sfFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16);

// Writes interleaved samples through libsndfile in sfFormat (bitRateMode: an
// SF_BITRATE_MODE_* for compressed formats, or -1). Returns path; throws
// std::runtime_error on failure.
std::string writeSamples(const std::string& path, int rate, int channels, const std::vector<float>& samples,
                         int sfFormat, int bitRateMode = -1);

// A 16-bit WAV of the default tone with the given format and length.
std::string writeTone(const std::string& path, int rate, int channels, int64_t frames);

// Writes the tone as MPEG-1/2 layer III through libsndfile's encoder (LAME),
// constant or variable bit rate. libsndfile puts an Info/Xing frame first.
std::string writeMp3(const std::string& path, const Tone& tone, bool vbr = false);

// A VBR MP3 whose first MPEG frame, the Info/Xing frame, is dropped, so that
// nothing in the file tells its length. An ID3v2 tag in front is kept.
std::string writeVbrMp3WithoutXing(const std::string& path, const Tone& tone);

// An MP3 cut to half of its bytes, so that its Info/Xing frame claims more
// frames than the file holds.
std::string writeTruncatedMp3(const std::string& path, const Tone& tone, bool vbr = false);

// A FLAC file whose header does not tell its length (as a streamed one).
std::string writeFlacWithoutLength(const std::string& path, const Tone& tone);

// A FLAC file whose header is intact and whose audio frames are garbage, so
// that it opens as audio and no frame of it decodes.
std::string writeFlacWithGarbledAudio(const std::string& path, const Tone& tone);

// How writeVorbis lays out one link of an Ogg Vorbis stream.
struct VorbisLink {
    Tone tone;
    // Added to every audio packet's granule position (at least 0 stays):
    // above 0, a stream cut from a longer one or an encoder that counts from
    // elsewhere; below 0, a start to be trimmed.
    int64_t granuleShift = 0;
    // A page ends once its body passes this many bytes, often inside a
    // packet.
    int pageBytes = 4096;
    // Audio packets that share the setup header's page, as some encoders of
    // libvorbis 1.0's time wrote them: that page then carries a granule
    // position. 0: the audio begins on a page of its own, as the format
    // wants.
    int audioPacketsOnSetupPage = 0;
};

// Encodes the links through libvorbis (quality 4), one after another as one
// chained stream, each with a serial number of its own. Returns path.
std::string writeVorbis(const std::string& path, const std::vector<VorbisLink>& links);

// Writes the bytes as they are.
std::string writeBytes(const std::string& path, const std::string& bytes);
// The whole content of a file.
std::string readBytes(const std::string& path);

// Offset after an ID3v2 tag at the start of the bytes (0 if none).
size_t id3v2End(const std::string& bytes);
// Size of the MPEG layer III frame whose header starts at `at`, 0 if none.
size_t layer3FrameSize(const std::string& bytes, size_t at);

// Decodes the whole file through openDecoder (interleaved samples); throws
// what openDecoder throws, and std::runtime_error on a decode error.
std::vector<float> decodeAll(const std::string& path);

} // namespace fixtures
