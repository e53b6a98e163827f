#pragma once

#include <string>

namespace Nobrel::Server {

class ServerConfig;

/// nobrel-server --add-account: appends an [account NAME] section with the
/// hash of its password to a configuration file. The file is replaced whole
/// (a temporary file renamed over it) and keeps its owner, group and mode, so
/// that a server reading it as another user still can.
class AccountAdder
{
public:
    /// Whether name can be an account: a safe folder name under the root that
    /// reads back the same from a section header.
    static bool isValidName(const std::string& name);

    /// Whether the account can be added to file (before its password is asked
    /// for): a file given, a valid name, not taken. False with error set.
    static bool check(const ServerConfig& config, const std::string& file, const std::string& name,
                      std::string& error);

    /// Appends the account to file. config holds everything the command line
    /// loaded (every --config file), so that a name taken in any of them is
    /// refused. False with error set; the file is unchanged then.
    static bool add(const ServerConfig& config, const std::string& file, const std::string& name,
                    const std::string& password, std::string& error);
};

} // namespace Nobrel::Server
