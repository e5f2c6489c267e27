#pragma once
// The choice of decoder for a file.

#include "platform/media/format/Decoder.h"

#include <memory>
#include <string>

// Opens the file at `path`, choosing the decoder from the file's content
// (ContentSniffer.h), never from its name: MPEG audio through libmpg123, Ogg
// Vorbis through libvorbisfile, Ogg Opus through libopusfile, anything else
// libsndfile reads through libsndfile. Refuses, with EMCIDeviceError and a
// text that says what is wrong, anything that is not a regular file, is not
// audio or audio of a kind that none of them reads, holds no audio frames,
// whose first frames do not decode, or whose format the outputs do not play
// (playable()).
std::unique_ptr<Decoder> openDecoder(const std::string& path);
