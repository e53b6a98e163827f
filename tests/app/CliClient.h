#pragma once

#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <map>
#include <string>
#include <vector>

namespace Nobrel::Test {

using CliResult = ProgramResult;

/// Exit code and both outputs, for a failure message.
std::string describe(const CliResult& result);

/// One client of nobrelsync-cli as a real process, with its own home, data,
/// run-time, trash and configuration folders, and short timings.
class CliClient
{
public:
    CliClient();

    std::string syncFolder() const { return _dir.file("home/NobrelSync"); }
    std::string path(const std::string& relative) const { return _dir.file(relative); }
    /// The desktop trash's files folder (XDG_DATA_HOME/Trash/files).
    std::string trashFiles() const { return _dir.file("xdgdata/Trash/files"); }

    /// Runs nobrelsync-cli with args (after --config-dir) to its end.
    CliResult run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::map<std::string, std::string>& extraEnv = {}) const;
    CliResult configure(const std::string& url, const std::string& password,
                        const std::string& profile = "alice") const;
    /// The last lines of the client's log that are not trace lines (for failure messages).
    std::string logTail(std::size_t lines = 40) const;
    /// run --once with a time-out of its own.
    CliResult once(int timeoutSec = 90) const;

private:
    Nobrel::Test::TempDir _dir;
};

} // namespace Nobrel::Test
