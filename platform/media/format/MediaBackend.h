#pragma once
// The decoders and the outputs, with the audio libraries they use, reached
// through one table. The program keeps them in a module of their own
// (plejer-media.so, loaded by MediaBackendLoader once its window shows), so
// that starting it does not load and relocate a dozen audio libraries the
// first paint does not need; tests and benchmarks link them in.
//
// The media component asks for the table on the UI thread when it opens a
// file; a load still under way is waited for there.

#include "platform/media/format/AudioOutput.h"
#include "platform/media/format/Decoder.h"

#include <memory>
#include <string>

struct MediaBackend {
    // DecoderFactory.h's openDecoder.
    std::unique_ptr<Decoder> (*openDecoder)(const std::string& path);
    // OutputChoice.h's makeDesktopOutput.
    std::unique_ptr<AudioOutput> (*makeDesktopOutput)();
};

// The table, defined once per program: linked in (MediaBackendLinked.cpp,
// with the library plejer_media) or loaded from the module. Waits for a load
// under way, or loads at once; throws EMCIDeviceError when the module cannot
// be loaded.
const MediaBackend& mediaBackend();
// Starts loading the table in the background where it is loaded; nothing
// where it is linked in.
void prepareMediaBackend();
// Never waits: whether mediaBackend() returns (or throws) at once.
bool mediaBackendLoaded();

// What the module exports, by this name.
#define PLEJER_MEDIA_BACKEND_ENTRY "plejerMediaBackend1"
using MediaBackendEntry = const MediaBackend* (*)();
