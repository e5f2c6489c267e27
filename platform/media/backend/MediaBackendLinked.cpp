// The decoders and outputs linked into the program (tests, benchmarks).

#include "platform/media/backend/MediaBackendTable.h"

const MediaBackend& mediaBackend()
{
    return kLinkedMediaBackend;
}

void prepareMediaBackend() {}

bool mediaBackendLoaded()
{
    return true;
}
