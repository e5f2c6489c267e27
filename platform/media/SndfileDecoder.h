#pragma once
// The libsndfile decoder for everything but MPEG audio (WAV, FLAC, Ogg, AIFF...).

#include "platform/media/Decoder.h"

#include <memory>
#include <string>

// Decodes the open regular file `fd` through libsndfile. Takes ownership of
// fd, also when it throws. `name` is used in error texts. Throws
// EMCIDeviceError when libsndfile does not recognise the content, or finds
// MPEG audio in it (that belongs to openMpegDecoder). The caller checks the
// format's limits.
std::unique_ptr<Decoder> openSndfileDecoder(int fd, const std::string& name);
