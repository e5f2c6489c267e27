#pragma once
// A recorded scenario on a PipeWire graph may run again, up to kAttempts
// times in all, only when a block was counted as missed while an attempt ran
// (MissedBlocks.h): on a loaded machine the graph can go on without a block
// of the player's or of a recorder's, which no output can prevent. An attempt
// that fails with nothing counted fails the test, however intermittent its
// fault; one that fails with a count is printed with the count and the
// failure, and the last attempt reports as usual. The same holds for two
// recordings of one scenario (settled() on the first).

#include "tests/support/MissedBlocks.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>

namespace testing_support {

constexpr int kAttempts = 3;

// Runs `check` with its failures held back. True when that settles it: it
// passed, or it failed and `missed` counted nothing, and then its failures
// are reported as they were. False when it failed and something was counted:
// the first failure and the count are printed after `what`, and none is
// reported, so that the caller may try again. `missed` is a MissedBlocks, or
// what a scenario counts of one or more of them (its any() and evidence()).
template <class Check, class Missed = MissedBlocks>
bool settled(Check&& check, const Missed& missed, const std::string& what)
{
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        check();
    }
    if (failures.size() == 0)
        return true;
    if (!missed.any()) {
        for (int i = 0; i < failures.size(); ++i) {
            const ::testing::TestPartResult& r = failures.GetTestPartResult(i);
            GTEST_MESSAGE_AT_(r.file_name() ? r.file_name() : "", r.line_number(), r.message(), r.type());
        }
        std::cerr << what << " failed with nothing counted as missed (" << missed.evidence() << "): no retry"
                  << std::endl;
        return true;
    }
    std::string failure = failures.GetTestPartResult(0).message();
    std::replace(failure.begin(), failure.end(), '\n', ' ');
    std::cerr << what << " failed; retrying: " << missed.evidence() << ". The failure: " << failure << std::endl;
    return false;
}

template <class Scenario>
void withRetries(Scenario&& scenario, int attempts = kAttempts)
{
    for (int attempt = 1; attempt < attempts; ++attempt) {
        const MissedBlocks missed;
        if (settled(scenario, missed, "attempt " + std::to_string(attempt)))
            return;
    }
    scenario();
}

}
