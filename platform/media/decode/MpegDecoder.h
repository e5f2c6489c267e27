#pragma once
// The libmpg123 decoder for MPEG audio (layers I to III).

#include "platform/media/format/Decoder.h"

#include <cstdint>
#include <memory>
#include <string>

// Decodes the MPEG stream held in bytes [start, end) of the open regular file
// `fd` (a whole .mp3, or the data chunk of a WAV that holds MPEG audio). Takes
// ownership of fd, also when it throws. `name` is used in error texts.
// Throws EMCIDeviceError when the bytes hold no decodable MPEG audio. The
// caller checks the format's limits.
std::unique_ptr<Decoder> openMpegDecoder(int fd, int64_t start, int64_t end, const std::string& name);

