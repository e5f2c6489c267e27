/*
 * One generator, shared by the whole process, feeds Random, so a fixed seed repeats the same
 * draws.
 */
#include "playlist/Random.h"

#include <chrono>
#include <random>

namespace {
std::mt19937_64& generator()
{
    static std::mt19937_64 g;
    return g;
}
}

void Randomize()
{
    generator().seed(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())
                     ^ static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

void RandSeed(uint64_t seed)
{
    generator().seed(seed);
}

int32_t Random(int32_t n)
{
    // Both bounds are inclusive: n = 3 draws 0, 1 or 2.
    std::uniform_int_distribution<int32_t> draw(0, n - 1);
    return draw(generator());
}
