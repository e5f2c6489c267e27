#pragma once
// The libvorbisfile decoder for Ogg Vorbis: sample-exact, trimming what the
// granule positions tell (a stream that starts at a granule position other
// than its first samples' plays as the format's reference decoder plays it,
// and so does one whose setup header's page holds audio). Frames, the
// length and seeks count from the first frame decoded, in every link of a
// chained stream.

#include "platform/media/format/Decoder.h"

#include <memory>
#include <string>

// Decodes the Ogg Vorbis stream of the open regular file `fd`. Takes
// ownership of fd, also when it throws. `name` is used in error texts.
// Throws EMCIDeviceError when the stream does not open. The caller checks
// the format's limits.
std::unique_ptr<Decoder> openVorbisDecoder(int fd, const std::string& name);
