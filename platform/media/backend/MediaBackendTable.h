#pragma once
// The table over the decoders and outputs linked into the same binary: the
// module's entry and the linked backend both hand this out.

#include "platform/media/decode/DecoderFactory.h"
#include "platform/media/format/MediaBackend.h"
#include "platform/media/output/OutputChoice.h"

inline const MediaBackend kLinkedMediaBackend{&openDecoder, &makeDesktopOutput};
