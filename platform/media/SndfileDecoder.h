#pragma once
// The libsndfile decoder for everything but MPEG audio (WAV, FLAC, Ogg, AIFF...).

#include "platform/media/Decoder.h"

#include <cstdint>
#include <memory>
#include <string>

// Decodes the open regular file `fd` through libsndfile. Takes ownership of
// fd, also when it throws. `name` is used in error texts. Throws
// EMCIDeviceError when libsndfile does not recognise the content, or finds
// MPEG audio in it (that belongs to openMpegDecoder). The caller checks the
// format's limits.
//
// libsndfile decodes every frame of an ADPCM WAV's last block, also those
// after the count that its fact chunk tells, which hold whatever the encoder
// filled the block up with. Given that count (`factFrames`, -1: none) and the
// frames per block, the decoder ends where the fact chunk says when that lies
// within the last block.
std::unique_ptr<Decoder> openSndfileDecoder(int fd, const std::string& name, int64_t factFrames = -1,
                                            int64_t blockFrames = 0);
