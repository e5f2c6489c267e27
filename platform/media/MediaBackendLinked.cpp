// The decoders and outputs linked into the program (tests, benchmarks).

#include "platform/media/MediaBackendTable.h"

const MediaBackend& mediaBackend()
{
    return kLinkedMediaBackend;
}

void prepareMediaBackend() {}
