#pragma once
// The table over the decoders and outputs linked into the same binary: the
// module's entry and the linked backend both hand this out.

#include "platform/media/DecoderFactory.h"
#include "platform/media/MediaBackend.h"
#include "platform/media/OutputChoice.h"

inline const MediaBackend kLinkedMediaBackend{&openDecoder, &makeDesktopOutput};
