#pragma once
// The libsndfile decoder for what the other decoders do not take (WAV, FLAC,
// AIFF, ...).

#include "platform/media/decode/ContentSniffer.h"
#include "platform/media/format/Decoder.h"

#include <memory>
#include <string>

// Decodes the open regular file `fd` through libsndfile. Takes ownership of
// fd, also when it throws. `name` is used in error texts. Throws
// EMCIDeviceError when libsndfile does not recognise the content, or finds
// MPEG audio in it (that belongs to openMpegDecoder). The caller checks the
// format's limits.
//
// From what `sniff` found in the file's header:
// - libsndfile decodes every frame of an ADPCM or GSM 6.10 WAV's last block,
//   and for GSM one block more, also those after the count that its fact
//   chunk tells, which hold whatever the encoder filled the block up with.
//   Given that count and the frames per block, the decoder ends where the
//   fact chunk says when that lies within the last two blocks.
// - Its header patches are read in place of the file's own bytes, as the
//   sizes of a WAV whose header a recorder never finished.
std::unique_ptr<Decoder> openSndfileDecoder(int fd, const std::string& name, const Sniff& sniff = {});
