#pragma once

#include "server/AccountStore.h"
#include "server/FaultSwitches.h"
#include "server/LoginBrake.h"
#include "server/ServerConfig.h"
#include "server/SessionManager.h"

#include <map>
#include <memory>
#include <string>

namespace Nobrel::Server {

/// What every request handler shares: the configuration, the sessions and the
/// accounts. Built and opened on the main thread before the server starts;
/// afterwards only the members' own locking applies.
class ServerContext
{
public:
    explicit ServerContext(const ServerConfig& config);
    virtual ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    /// Opens every account's storage; false with error set when one cannot be.
    bool open(std::string& error);

    const ServerConfig& config() const;
    SessionManager& sessions();
    LoginBrake& loginBrake();
    FaultSwitches& faults();

    /// The account of that exact name, or null.
    AccountStore* account(const std::string& name);
    /// The main profile: the first configured account.
    const std::string& mainProfile() const;
    /// Accounts in configuration order.
    const std::vector<AccountConfig>& accounts() const;

    /// True when the server speaks HTTPS.
    bool secure() const;

private:
    ServerConfig _config;
    SessionManager _sessions;
    LoginBrake _loginBrake;
    FaultSwitches _faults;
    std::map<std::string, std::unique_ptr<AccountStore>> _accounts;
};

} // namespace Nobrel::Server
