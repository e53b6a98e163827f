#pragma once

#include <string>
#include <vector>

namespace Nobrel::Cli {

/// "limits": shows the transfer rate limits, or sets them with "--upload KIB"
/// and "--download KIB" (KiB per second, 0: none). They live in the
/// configuration file; a running client uses them from its next start.
class LimitsCommand
{
public:
    static int execute(const std::string& configDir, const std::vector<std::string>& args);
    /// "none" for 0, else "N KiB/s".
    static std::string describe(int kib);
};

} // namespace Nobrel::Cli
