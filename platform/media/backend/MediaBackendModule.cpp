// The entry of plejer-media.so: the one symbol it exports.

#include "platform/media/backend/MediaBackendTable.h"

extern "C" __attribute__((visibility("default"))) const MediaBackend* plejerMediaBackend1()
{
    return &kLinkedMediaBackend;
}
