#pragma once
// The hostile corpus: odd, damaged and lying files a user may pick, each made
// at run time from a short recipe and listed once with what opening it must
// come to. The corpus test opens, decodes and plays every row; the fuzz
// target's seed step writes every row's bytes as its starting corpus.

#include "platform/media/format/AudioFormat.h"
#include "platform/media/format/Decoder.h"
#include "tests/support/AudioFixtures.h"

#include <cstdint>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

namespace fixtures {

struct CorpusRow {
    enum class Outcome {
        Plays,    // opens with `format` and decodes to its end as told below
        Refused,  // refused with a text holding `phrase` and the file name as written
        Either,   // refused with a text naming the file, or decodes to an end within full scale
    };

    std::string name;      // an identifier, for the test's name and the seed file
    std::string fileName;  // the name on disk: may hold spaces, dots, "\", ":", a newline, "<b>", UTF-8
    std::function<void(const std::string& path)> make;
    Outcome outcome = Outcome::Plays;
    std::string phrase;    // Refused

    // Plays: decoding to the end yields minFrames..maxFrames frames, and
    // lengthFrames() at open is what `length` says.
    enum class Length {
        Decoded,  // exactly the frames decoding yields
        Unknown,  // Decoder::kUnknownLength
        Claimed,  // `claimed`: the header's promise, more than the file holds
        Guessed,  // whatever the decoder guesses: the end of decoding settles it
    };
    AudioFormat format;
    // Plays: how decoding ends: Error where the file is cut inside a frame
    // that the decoder reports as damaged.
    Decoder::Status ends = Decoder::Status::End;
    int64_t minFrames = 0;
    int64_t maxFrames = 0;
    Length length = Length::Decoded;
    int64_t claimed = 0;
    // Plays: the samples written; the decoded ones match them within
    // maxError (< 0: not compared, as where an encoder delay shifts them).
    Tone tone;
    double maxError = -1;
};

// Every row, in a fixed order; the same bytes on every call.
const std::vector<CorpusRow>& hostileCorpus();

// For GoogleTest: a row prints as its name.
void PrintTo(const CorpusRow& row, std::ostream* out);

} // namespace fixtures
