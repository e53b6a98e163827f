#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace Nobrel::Server {

/// Login sessions: random 128-bit ids (32 hex characters) handed out in a cookie,
/// each naming one account, ended after an idle time. Safe for concurrent use.
class SessionManager
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr const char* COOKIE_NAME = "nobrelsession";

    SessionManager(std::chrono::milliseconds idleExpiry, std::size_t maxSessions = 10000);
    virtual ~SessionManager();

    /// A new session for account; empty when the random source fails. When the
    /// table is full the least recently used session is ended.
    std::string create(const std::string& account);

    /// The account of a live session, renewing its idle time; false for an
    /// unknown or expired id.
    bool lookup(const std::string& id, std::string& account);

    void remove(const std::string& id);

private:
    struct Session
    {
        std::string account;
        Clock::time_point lastUse;
    };

    void purgeExpired(Clock::time_point now);

    std::chrono::milliseconds _idleExpiry;
    std::size_t _maxSessions;
    std::mutex _mutex;
    std::map<std::string, Session> _sessions;
};

} // namespace Nobrel::Server
