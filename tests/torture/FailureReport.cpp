/*
 * Prints the problems first, then collects a short list of distinct paths from them and searches
 * three sources for each path: the driver's events in memory, every client's log files and the
 * server log. Each search keeps just the last matches, so the output stays bounded however long
 * the run was. The log files are read again for each path.
 */
#include "tests/torture/FailureReport.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>

namespace Nobrel::Torture {

namespace {

constexpr std::size_t MAX_PROBLEMS = 40;
constexpr std::size_t MAX_PATHS = 4;

/// The last max lines of the files that contain any of needles.
std::deque<std::string> grep(const std::vector<std::string>& files, const std::vector<std::string>& needles,
                             std::size_t max)
{
    // A sliding window over all the files together: once it holds more than max lines the oldest
    // drops out, so with max 12 a last file with 12 matches pushes out those of the files before
    // it.
    std::deque<std::string> out;
    for (const std::string& file : files)
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
        {
            if (std::any_of(needles.begin(), needles.end(),
                            [&](const std::string& n) { return line.find(n) != std::string::npos; }))
            {
                out.push_back(line.size() > 300 ? line.substr(0, 300) + "..." : line);
                if (out.size() > max)
                    out.pop_front();
            }
        }
    }
    return out;
}

} // namespace

void printFailure(const std::vector<Problem>& problems, const EventLog& events,
                  const std::vector<std::vector<std::string>>& clientLogs, const std::string& serverLog)
{
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < problems.size(); ++i)
    {
        if (i < MAX_PROBLEMS)
            std::printf("  PROBLEM: %s\n", problems[i].text.c_str());
        for (const std::string& p : problems[i].paths)
        {
            // Problems past the printed 40 still contribute their paths.
            if (paths.size() < MAX_PATHS && std::find(paths.begin(), paths.end(), p) == paths.end())
                paths.push_back(p);
        }
    }
    if (problems.size() > MAX_PROBLEMS)
        std::printf("  ... and %zu more problems\n", problems.size() - MAX_PROBLEMS);

    for (const std::string& path : paths)
    {
        // A log may spell the path either way, so "docs/a.dat" is also looked for as "docs\a.dat".
        std::string backslashed = path;
        std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
        const std::vector<std::string> needles{path, backslashed};
        std::printf("  --- %s: driver events\n", path.c_str());
        for (const std::string& line : events.matching(needles, 15))
            std::printf("    %s\n", line.c_str());
        for (std::size_t c = 0; c < clientLogs.size(); ++c)
        {
            std::printf("  --- %s: c%zu log\n", path.c_str(), c);
            for (const std::string& line : grep(clientLogs[c], needles, 12))
                std::printf("    %s\n", line.c_str());
        }
        std::printf("  --- %s: server log\n", path.c_str());
        for (const std::string& line : grep({serverLog}, needles, 8))
            std::printf("    %s\n", line.c_str());
    }
}

} // namespace Nobrel::Torture
