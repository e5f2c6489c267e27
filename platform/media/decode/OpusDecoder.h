#pragma once
// The libopusfile decoder for Ogg Opus: sample-exact, with the pre-skip and
// end trimming the stream tells, always at 48 kHz.

#include "platform/media/format/Decoder.h"

#include <memory>
#include <string>

// Decodes the Ogg Opus stream of the open regular file `fd`. Takes ownership
// of fd, also when it throws. `name` is used in error texts. Throws
// EMCIDeviceError when the stream does not open. The caller checks the
// format's limits.
std::unique_ptr<Decoder> openOpusDecoder(int fd, const std::string& name);
