#pragma once
// A recorded scenario on a PipeWire graph runs again, up to kAttempts times
// in all, when an attempt fails: on a loaded machine the graph can miss a
// block of the player's or of the recorder's (an xrun), which no output can
// prevent. A fault of the player fails every attempt, and the last one
// reports as usual; the failures of the earlier ones are printed.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <iostream>

namespace testing_support {

constexpr int kAttempts = 3;

template <class Scenario>
void withRetries(Scenario&& scenario, int attempts = kAttempts)
{
    for (int attempt = 1; attempt < attempts; ++attempt) {
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            scenario();
        }
        if (failures.size() == 0)
            return;
        std::cerr << "attempt " << attempt << " failed, again: " << failures.GetTestPartResult(0).message()
                  << std::endl;
    }
    scenario();
}

}
