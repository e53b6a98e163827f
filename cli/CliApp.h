#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Sync {
class AppStartup;
class FSSyncDB;
} // namespace Nobrel::Sync

namespace Nobrel::Cli {

/// nobrelsync-cli: the sync client without a GUI. Parses the global options,
/// runs one command and turns its outcome into an exit code (0 success, 1
/// failure, 2 wrong usage, 3 synced but items set aside). Errors are one line
/// on the standard error.
class CliApp
{
public:
    enum ExitCode
    {
        ExitOk = 0,
        ExitFailure = 1,
        ExitUsage = 2,
        /// run --once: the sync went through, but items are set aside (not synced).
        ExitItemsSetAside = 3
    };

    /// args without the program name.
    int run(const std::vector<std::string>& args);

    /// Prints "nobrelsync-cli: " + text on the standard error.
    static void error(const std::string& text);
    /// The usage text of a command, or the general one for an empty name.
    static std::string usage(const std::string& command);
    /// Start-up for a command that only reads or marks the database: no lock,
    /// no runner. False (the error printed) when it fails.
    static bool startWithoutRunner(Sync::AppStartup& startup, const std::string& configDir);
    /// The database of the configured data folder, opened without the lock or
    /// a runner; null when there is none yet.
    static std::shared_ptr<Sync::FSSyncDB> openExistingDB(const Sync::AppStartup& startup);

private:
    int status(bool listProblems);
    int activity(const std::vector<std::string>& args);
    int location(const std::vector<std::string>& args);
    int reset(const std::vector<std::string>& args);

    std::string _configDir;
};

} // namespace Nobrel::Cli
