#pragma once

#include "server/FaultSwitches.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Nobrel::Server {

/// One account as configured. Secrets are held only as PasswordHash encodings.
struct AccountConfig
{
    std::string name;
    std::string passwordHash;
    std::string secretQuestion;
    std::string secretAnswerHash;
    /// Bytes of live files and staged uploads the account may hold; 0: no limit.
    std::int64_t quota = 0;
};

/// Everything nobrel-server is told at start: the command line and the optional
/// INI configuration file (command-line flags win). Passwords never come from
/// argv: only from files or environment variables, hashed as soon as read.
/// Filled on the main thread before the server starts; read-only afterwards.
class ServerConfig
{
public:
    ServerConfig();
    virtual ~ServerConfig();

    /// Reads the arguments (without the program name). False with error set on a
    /// bad flag, a bad config file or a missing value. help is set for --help;
    /// hashPassword for --hash-password; addAccount for --add-account.
    bool parseCommandLine(const std::vector<std::string>& args, std::string& error);

    /// Reads an INI file: [server], one [account NAME] per account (the first is
    /// the main profile), [faults]. Relative paths count from the file's folder.
    bool loadFile(const std::string& path, std::string& error);

    /// Checks the whole: a root, at least one account with a password, unique
    /// safe account names, certificate and key together.
    bool validate(std::string& error) const;

    /// The --help text.
    static std::string helpText();

    /// A yes/no value of a flag or key: 1, true, yes, on / 0, false, no, off
    /// (any case); anything else, the empty text too, is refused.
    static bool parseFlag(const std::string& value, bool& out);

    /// The first line of a file (the trailing line break dropped); false when unreadable.
    static bool readSecretFile(const std::string& path, std::string& secret);

    bool help = false;
    bool hashPassword = false;
    /// The secret read for --hash-password or --add-account (its SHA-1 text is
    /// what gets hashed).
    std::string passwordToHash;
    /// --add-account NAME: the account to append to the last --config file.
    std::string addAccount;
    /// The --config files in the order given.
    std::vector<std::string> configFiles;

    std::string root;
    std::string listenHost = "127.0.0.1";
    int listenPort = 8080;
    std::string lanUrl;
    bool alwaysAskSecret = false;
    double lockExpirySeconds = 180;
    double sessionExpirySeconds = 86400;
    std::string certFile;
    std::string keyFile;
    std::string clientCaFile;
    std::string updateFeedFile;
    std::string logFile;
    std::string logLevel = "information";
    // Connection and body limits; helpText says why each default.
    double headerTimeoutSeconds = 10;
    double bodyStallSeconds = 10;
    int maxConnectionsPerAddress = 16;
    int maxConnections = 256;
    int threads = 64;
    std::int64_t maxBodySize = 100LL * 1024 * 1024;
    std::int64_t bodyMemory = 256LL * 1024 * 1024;
    double bodyWaitSeconds = 5;
    // Staging and login brake limits; helpText says why each default.
    std::int64_t stagingClientLimit = 8LL * 1024 * 1024 * 1024;
    std::int64_t stagingAccountLimit = 32LL * 1024 * 1024 * 1024;
    double stagingExpirySeconds = 86400;
    int loginBrakeAfter = 5;
    double loginBrakeFirstSeconds = 1;
    double loginBrakeMaxSeconds = 900;
    std::vector<AccountConfig> accounts;
    FaultSwitches faults;

private:
    bool setServerKey(const std::string& key, const std::string& value, const std::string& baseDir,
                      std::string& error);
    bool setAccountKey(AccountConfig& account, const std::string& key, const std::string& value,
                       const std::string& baseDir, std::string& error);
    bool setListen(const std::string& value, std::string& error);
};

} // namespace Nobrel::Server
