// Long-running convergence soak: datasync_soak [seeds] [first seed]
#include "tests/support/SyncSimulation.h"

#include <cstdio>
#include <cstdlib>

// Runs the sync simulation once per seed, each with the options chosen for that seed, so arguments
// 3 and 5 run seeds 5, 6 and 7; a failure doesn't stop the loop but makes the exit status 1.
int main(int argc, char** argv)
{
    long seeds = argc > 1 ? std::atol(argv[1]) : 100000;
    long first = argc > 2 ? std::atol(argv[2]) : 1;
    long failures = 0;
    for (long s = first; s < first + seeds; ++s)
    {
        auto seed = static_cast<std::uint64_t>(s);
        auto result = Nobrel::Test::runSyncSimulation(seed, Nobrel::Test::optionsForSeed(seed));
        if (!result.ok)
        {
            std::printf("FAIL %s\n", result.failure.c_str());
            ++failures;
        }
    }
    std::printf("%ld seeds, %ld failed\n", seeds, failures);
    return failures == 0 ? 0 : 1;
}
