#pragma once
// Files as users have them: made at run time by the tools their files come
// from (sox, oggenc, lame, ffmpeg, and libsndfile where no tool writes the
// kind), each listed with its outcome: the frames and samples of the
// reference decoder for that kind within a stated bound, or the refusal
// text. The real-world test decodes every row; the fuzz target's seed step
// writes the rows that play as part of its starting corpus.

#include "platform/media/format/AudioFormat.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace fixtures {

struct RealWorldRow {
    std::string name;      // an identifier, for the test's name and the seed file
    std::string fileName;  // the name on disk
    std::function<void(const std::string& path)> make;

    // Refused: the whole text, with `fileName` where "%" stands. Empty: plays.
    std::string refusal;

    // Plays: the format, and the reference's interleaved samples of the file
    // at `path`. The decoded frames are the reference's frames, less
    // `dropAtEnd` (frames the reference plays beyond what the file tells),
    // and every decoded sample lies within maxError of the reference's.
    AudioFormat format;
    std::function<std::vector<float>(const std::string& path)> reference;
    int64_t dropAtEnd = 0;
    double maxError = 0;
    // Plays through the media component with pauses and resumes as well:
    // the codec cannot seek in libsndfile, or the stream's positions do not
    // count from its first decoded frame.
    bool pauseAndResume = false;
};

// Every row, in a fixed order. Needs sox, oggenc, oggdec, opusdec, lame,
// mpg123 and ffmpeg on the PATH.
const std::vector<RealWorldRow>& realWorldFiles();

// For GoogleTest: a row prints as its name.
void PrintTo(const RealWorldRow& row, std::ostream* out);

// Runs a program with its arguments, waiting; throws std::runtime_error when
// it cannot be started or does not succeed.
void runTool(const std::vector<std::string>& argv);

} // namespace fixtures
