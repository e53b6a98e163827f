#pragma once

#include <cstdint>
#include <string>

namespace Nobrel::Test {

/// Result of one randomised run of several stores syncing through a server
/// store, the way the client's cycle drives the framework.
struct SimulationResult
{
    bool ok = true;
    std::string failure; ///< what broke, with the seed
    int cycles = 0;
    int edits = 0;
    int conflicts = 0;
    int interrupted = 0;
};

struct SimulationOptions
{
    int clients = 3;
    int steps = 120;          ///< random actions before the quiet rounds
    int paths = 12;           ///< size of the path pool (small, to provoke collisions)
    int interruptPercent = 15; ///< chance that a cycle stops at a random point
};

/// Runs one seed: random creates, edits, deletes, renames and re-creations on
/// every client, cycles in random order with random interruptions, then two
/// quiet rounds. Checks that every store ends identical to the server's and that
/// every edit ever made survives in the final records or in a conflict copy.
/// The options the test suite and the soak use for a seed, so a failing seed
/// can be rerun alone.
SimulationOptions optionsForSeed(std::uint64_t seed);

SimulationResult runSyncSimulation(std::uint64_t seed, const SimulationOptions& options = {});

} // namespace Nobrel::Test
