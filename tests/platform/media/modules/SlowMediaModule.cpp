// A media module that takes its time to load, as the real one may on a cold
// disk: its constructor sleeps before the entry can be reached.

#include "platform/media/format/MediaBackend.h"

#include <chrono>
#include <thread>

namespace {

std::unique_ptr<Decoder> noDecoder(const std::string&)
{
    return nullptr;
}

std::unique_ptr<AudioOutput> noOutput()
{
    return nullptr;
}

const MediaBackend kBackend{&noDecoder, &noOutput};

__attribute__((constructor)) void loadSlowly()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

} // namespace

extern "C" __attribute__((visibility("default"))) const MediaBackend* plejerMediaBackend1()
{
    return &kBackend;
}
