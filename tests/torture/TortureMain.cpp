// torture: the sync client and server as real processes under random user
// operations, SIGKILLs and server faults, then a settle and the checks that no
// version was lost, nothing is half written, no client wrote into a file in
// place and every folder equals the server's tree. Every choice comes from the
// seed, so a failing seed replays with the command line it prints (the
// processes' timing still varies from run to run).
//
//   torture [--seeds N] [--first S] [--rounds R] [--keep] [--keep-all] [--verbose]
//
// ctest runs the short form (TortureShort: 3 seeds of 15 rounds, label
// "torture", about two minutes). The long form is run by hand from the build
// folder, for example
//
//   tests/torture/torture --seeds 200 --first 1000 --rounds 40
//
// (about a minute per seed of 40 rounds on two cores; two runs with different
// --first side by side use the machine well). It exits non-zero when any seed
// failed. --keep keeps a failing seed's folder (server root and log, client
// folders, logs and databases, every written version, events.log) and prints
// where; --keep-all keeps every seed's; --verbose prints the events as they
// happen.
#include "tests/torture/SeedRun.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "Usage: torture [--seeds N] [--first S] [--rounds R] [--keep] [--keep-all] [--verbose]\n");
    return 2;
}

bool number(const char* text, std::uint64_t& out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace Nobrel::Torture;
    TortureOptions options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        std::uint64_t value = 0;
        const bool hasValue = i + 1 < argc && number(argv[i + 1], value);
        if (arg == "--seeds" && hasValue && value > 0)
            options.seeds = value, ++i;
        else if (arg == "--first" && hasValue)
            options.first = value, ++i;
        else if (arg == "--rounds" && hasValue && value > 0 && value < 1000000)
            options.rounds = static_cast<int>(value), ++i;
        else if (arg == "--keep")
            options.keep = true;
        else if (arg == "--keep-all")
            options.keepAll = true;
        else if (arg == "--verbose")
            options.verbose = true;
        else
            return usage();
    }
    std::error_code ec;
    options.self = std::filesystem::canonical("/proc/self/exe", ec).string();
    if (ec)
        options.self = argv[0];
    options.serverBinary = NOBREL_SERVER_BINARY;
    options.cliBinary = NOBRELSYNC_CLI_BINARY;

    SeedResult total;
    int failed = 0;
    std::vector<std::uint64_t> failedSeeds;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t s = options.first; s < options.first + options.seeds; ++s)
    {
        const SeedResult r = runSeed(options, s);
        total.ops += r.ops;
        total.writes += r.writes;
        total.clientKills += r.clientKills;
        total.serverKills += r.serverKills;
        total.serverStops += r.serverStops;
        total.serverRestarts += r.serverRestarts;
        total.faultSwitches += r.faultSwitches;
        total.warnings += r.warnings;
        for (const auto& [name, count] : r.activity)
            total.activity[name] += count;
        if (!r.passed)
        {
            ++failed;
            failedSeeds.push_back(s);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("total: %llu seeds, %d failed, %d warnings; ops %d (writes %d), client kills %d, server kills %d, "
                "server stops %d, server restarts %d, fault switches %d, %.1f s\n",
                static_cast<unsigned long long>(options.seeds), failed, total.warnings, total.ops, total.writes,
                total.clientKills, total.serverKills, total.serverStops, total.serverRestarts, total.faultSwitches,
                seconds);
    std::printf("clients' logs: %s\n", describeActivity(total.activity).c_str());
    if (!failedSeeds.empty())
    {
        std::printf("failed seeds:");
        for (std::uint64_t s : failedSeeds)
            std::printf(" %llu", static_cast<unsigned long long>(s));
        std::printf("\n");
    }
    return failed == 0 ? 0 : 1;
}
