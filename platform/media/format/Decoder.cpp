#include "platform/media/format/Decoder.h"

Decoder::ReadResult Decoder::read(float* out, int64_t maxFrames)
{
    if (m_status != Status::Ok || maxFrames <= 0)
        return {0, m_status};
    const int64_t got = decode(out, maxFrames, m_status);
    clampToFullScale(out, got * format().channels);
    if (got > 0)
        return {got, Status::Ok};
    return {0, m_status};
}

bool Decoder::seek(int64_t frame)
{
    const int64_t length = lengthFrames();
    if (frame < 0 || (length != kUnknownLength && frame > length))
        return false;
    if (!seekTo(frame))
        return false;
    m_status = Status::Ok;
    return true;
}
