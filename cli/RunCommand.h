#pragma once

#include <string>
#include <vector>

namespace Nobrel::Cli {

/// "run": syncs until a stop request (Ctrl-C, SIGTERM), printing status changes
/// and notifications. "run --once": until one cycle has completed after a scan
/// of the folder with nothing left to send; the exit code says whether it got
/// there.
class RunCommand
{
public:
    static int execute(const std::string& configDir, const std::vector<std::string>& args);
};

} // namespace Nobrel::Cli
