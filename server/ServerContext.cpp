/*
 * Keeps its own copy of the configuration and builds the sessions, login brake and fault switches
 * from it, then hands out references to them. The constructor opens no account: open() must run
 * before account() can find a store. The map owns the stores, so a pointer from account() must not
 * outlive the context.
 */
#include "server/ServerContext.h"

namespace Nobrel::Server {

namespace {

// Fractions of a millisecond are cut off: 0.25 s gives 250 ms, 0.0004 s gives 0.
std::chrono::milliseconds toMillis(double seconds)
{
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

} // namespace

ServerContext::ServerContext(const ServerConfig& config)
    : _config(config), _sessions(toMillis(config.sessionExpirySeconds)),
      _loginBrake(LoginBrake::Settings{config.loginBrakeAfter, toMillis(config.loginBrakeFirstSeconds),
                                       toMillis(config.loginBrakeMaxSeconds)}),
      _faults(config.faults)
{
}

ServerContext::~ServerContext() = default;

// Stops at the first store that fails; those opened before it stay in the map.
bool ServerContext::open(std::string& error)
{
    for (const auto& account : _config.accounts)
    {
        auto store = std::make_unique<AccountStore>(
            account, _config.root, toMillis(_config.lockExpirySeconds),
            StagingLimits{_config.stagingClientLimit, _config.stagingAccountLimit, _config.stagingExpirySeconds});
        if (!store->open(error))
            return false;
        _accounts[account.name] = std::move(store);
    }
    return true;
}

const ServerConfig& ServerContext::config() const
{
    return _config;
}

SessionManager& ServerContext::sessions()
{
    return _sessions;
}

LoginBrake& ServerContext::loginBrake()
{
    return _loginBrake;
}

FaultSwitches& ServerContext::faults()
{
    return _faults;
}

AccountStore* ServerContext::account(const std::string& name)
{
    auto it = _accounts.find(name);
    return it == _accounts.end() ? nullptr : it->second.get();
}

// Needs at least one configured account, since front() of an empty vector is undefined.
const std::string& ServerContext::mainProfile() const
{
    return _config.accounts.front().name;
}

const std::vector<AccountConfig>& ServerContext::accounts() const
{
    return _config.accounts;
}

bool ServerContext::secure() const
{
    return !_config.certFile.empty();
}

} // namespace Nobrel::Server
