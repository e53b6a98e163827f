#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Nobrel::Torture {

struct TortureOptions
{
    std::uint64_t seeds = 1;
    std::uint64_t first = 1;
    int rounds = 40;
    bool keep = false;
    /// Keep every seed's folder, passed or not (to look at a run).
    bool keepAll = false;
    bool verbose = false;
    /// This program, for the replay line.
    std::string self;
    std::string serverBinary;
    std::string cliBinary;
};

struct SeedResult
{
    std::uint64_t seed = 0;
    bool passed = false;
    int ops = 0;
    int writes = 0;
    int clientKills = 0;
    int serverKills = 0;
    int serverStops = 0;
    int serverRestarts = 0;
    int faultSwitches = 0;
    int settlePasses = 0;
    /// Faults that lose nothing and leave the folders equal (an item left set
    /// aside, a client that did not stop on SIGTERM): printed, not failed.
    int warnings = 0;
    double seconds = 0;
    /// How often the clients' logs show the paths worth exercising (conflicts,
    /// resumed transfers, refused transactions, ...), by name.
    std::map<std::string, int> activity;
    /// The seed's folder when it was kept.
    std::string keptFolder;
};

/// One seed from start to verdict: a server and three clients as real
/// processes, rounds of user operations with kills and fault switches, then a
/// settle without them and the checks. Prints its report (and on failure the
/// differences, log lines and the replay command) to standard output.
SeedResult runSeed(const TortureOptions& options, std::uint64_t seed);

/// "conflicts 3, resumed downloads 1, ..." for a seed's or a run's activity.
std::string describeActivity(const std::map<std::string, int>& activity);

} // namespace Nobrel::Torture
