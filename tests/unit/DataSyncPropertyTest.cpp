// Randomised convergence of the data-sync framework: 250 seeds in batches.
#include "tests/support/SyncSimulation.h"

#include <gtest/gtest.h>

using Nobrel::Test::runSyncSimulation;

class ConvergenceBatch : public ::testing::TestWithParam<int>
{
};

TEST_P(ConvergenceBatch, StoresConvergeAndLoseNoEdit)
{
    const int batch = GetParam();
    int conflicts = 0;
    int interrupted = 0;
    for (int i = 0; i < 25; ++i)
    {
        std::uint64_t seed = static_cast<std::uint64_t>(batch * 25 + i + 1);
        auto result = runSyncSimulation(seed, Nobrel::Test::optionsForSeed(seed));
        ASSERT_TRUE(result.ok) << result.failure << " (rerun: datasync_soak 1 " << seed << ")";
        conflicts += result.conflicts;
        interrupted += result.interrupted;
    }
    // The runs must actually reach the hard cases, or they prove little.
    EXPECT_GT(conflicts, 0);
    EXPECT_GT(interrupted, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceBatch, ::testing::Range(0, 10));
