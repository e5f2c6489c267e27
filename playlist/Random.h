#pragma once
// The unit's pseudo-random generator.

#include <cstdint>

// Reseeds the generator from the clock.
void Randomize();
// Seeds the generator with a fixed value (reproducible shuffles in tests).
void RandSeed(uint64_t seed);
// A uniform integer r with 0 <= r < n; n >= 1.
int32_t Random(int32_t n);
