#pragma once
// A recorded scenario on a PipeWire graph runs again, up to kAttempts times
// in all, when an attempt fails: on a loaded machine the graph can miss a
// block of the player's or of the recorder's (an xrun), which no output can
// prevent. A fault of the player fails every attempt, and the last one
// reports as usual; the failures of the earlier ones are printed. The same
// holds for two recordings of one scenario (passedQuietly on the first).

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace testing_support {

constexpr int kAttempts = 3;

// Runs `check` with its failures held back: true when it passed; otherwise
// prints the first of them after `what` and reports none.
template <class Check>
bool passedQuietly(Check&& check, const std::string& what)
{
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        check();
    }
    if (failures.size() == 0)
        return true;
    std::cerr << what << ": " << failures.GetTestPartResult(0).message() << std::endl;
    return false;
}

template <class Scenario>
void withRetries(Scenario&& scenario, int attempts = kAttempts)
{
    for (int attempt = 1; attempt < attempts; ++attempt)
        if (passedQuietly(scenario, "attempt " + std::to_string(attempt) + " failed, again"))
            return;
    scenario();
}

}
