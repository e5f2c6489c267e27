#include "playlist/PlayerState.h"
#include "playlist/Random.h"

TPlayerState PlayerState;

void BuildPlayOrder()
{
    std::array<int32_t, MaxTracks> pool;
    const int32_t count = PlayerState.TrackCount;
    for (int32_t i = 0; i < count; ++i)
        pool[i] = i;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t remaining = count - i;
        const int32_t k = Random(remaining);
        PlayerState.PlayOrder[i] = pool[k];
        for (int32_t j = k; j + 1 < remaining; ++j)
            pool[j] = pool[j + 1];
    }
}

QString fileNamePart(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}
