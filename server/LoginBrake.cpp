/*
 * Keeps two tables of failed logins under one mutex, one keyed by address and one by account, each
 * entry holding a failure count and the time until which logins are refused. A caller asks
 * refusedFor before it checks a password, then reports the outcome with failed or succeeded. A
 * refusal is just a time point compared with the clock passed to the constructor, so nothing
 * sleeps here and no timer has to end a brake.
 */
#include "server/LoginBrake.h"

#include <Poco/Logger.h>

#include <algorithm>

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

constexpr std::chrono::hours FORGET_AFTER{24};

std::string seconds(std::chrono::milliseconds delay)
{
    long long ms = static_cast<long long>(delay.count());
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::chrono::milliseconds remaining(LoginBrake::Clock::time_point until, LoginBrake::Clock::time_point now)
{
    if (until <= now)
        return std::chrono::milliseconds(0);
    // Rounded up: a brake that has 0.4 ms left still holds.
    return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

} // namespace

LoginBrake::LoginBrake(Settings settings, Now now) : _settings(settings), _now(std::move(now))
{
}

LoginBrake::~LoginBrake() = default;

std::chrono::milliseconds LoginBrake::count(Count& entry, Clock::time_point now) const
{
    entry.failures += 1;
    entry.lastFailure = now;
    int over = entry.failures - std::max(_settings.freeFailures, 0);
    if (over <= 0)
        return std::chrono::milliseconds(0);
    // With the default settings the sixth failure gives over = 1 and 1 s, the seventh 2 s, the
    // tenth 16 s. The loop stops once delay reaches maxDelay, so a large count cannot overflow it:
    // the sixteenth failure reaches 1024 s and is cut to 900 s.
    std::chrono::milliseconds delay = _settings.firstDelay;
    for (int i = 1; i < over && delay < _settings.maxDelay; ++i)
        delay *= 2;
    delay = std::min(delay, _settings.maxDelay);
    entry.refusedUntil = now + delay;
    return delay;
}

void LoginBrake::forgetQuiet(std::map<std::string, Count>& table, Clock::time_point now)
{
    for (auto it = table.begin(); it != table.end();)
    {
        // An account with known addresses is kept past the day, since erasing it would lose their
        // exemption from the account's brake; just its failure count starts again.
        if (now - it->second.lastFailure > FORGET_AFTER && it->second.known.empty())
            it = table.erase(it);
        else
        {
            if (now - it->second.lastFailure > FORGET_AFTER)
                it->second.failures = 0;
            ++it;
        }
    }
    while (table.size() > MAX_ENTRIES)
    {
        auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        table.erase(oldest);
    }
}

std::chrono::milliseconds LoginBrake::refusedFor(const std::string& address, const std::string& account)
{
    std::lock_guard<std::mutex> guard(_mutex);
    const Clock::time_point now = _now();
    std::chrono::milliseconds wait(0);
    auto a = _addresses.find(address);
    if (a != _addresses.end())
        wait = remaining(a->second.refusedUntil, now);
    auto b = account.empty() ? _accounts.end() : _accounts.find(account);
    // A known address skips the account's brake but not the one on the address itself. When both
    // apply, the longer wait counts.
    if (b != _accounts.end() && !b->second.known.count(address))
        wait = std::max(wait, remaining(b->second.refusedUntil, now));
    return wait;
}

void LoginBrake::failed(const std::string& address, const std::string& account)
{
    std::lock_guard<std::mutex> guard(_mutex);
    const Clock::time_point now = _now();
    Count& byAddress = _addresses[address];
    std::chrono::milliseconds delay = count(byAddress, now);
    const std::string named = account.empty() ? "an unknown account" : "account " + account;
    if (delay.count() > 0)
        logger().warning("Login brake: " + std::to_string(byAddress.failures) + " failed logins from " + address +
                         " (last for " + named + "); logins from this address refused for " + seconds(delay));
    if (!account.empty())
    {
        Count& byAccount = _accounts[account];
        delay = count(byAccount, now);
        if (delay.count() > 0)
            logger().warning("Login brake: " + std::to_string(byAccount.failures) + " failed logins for account " +
                             account + " (last from " + address +
                             "); logins from addresses it never logged in from refused for " + seconds(delay));
    }
    // Comes last because it can erase entries, and byAddress refers into the table. The entries
    // just counted carry the current time, so their age does not remove them.
    forgetQuiet(_addresses, now);
    forgetQuiet(_accounts, now);
}

void LoginBrake::succeeded(const std::string& address, const std::string& account)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _addresses.erase(address);
    Count& byAccount = _accounts[account];
    byAccount.failures = 0;
    byAccount.refusedUntil = Clock::time_point();
    // Room is made before the insert, so the set stays within its limit. It is sorted as text, so
    // the smallest string goes, not the oldest login.
    if (byAccount.known.size() >= MAX_KNOWN_ADDRESSES)
        byAccount.known.erase(byAccount.known.begin());
    byAccount.known.insert(address);
}

} // namespace Nobrel::Server
