/*
 * Keeps login sessions in one map under one mutex: create() adds an id, lookup() checks and renews
 * it, remove() ends it. No timer runs; a session past its idle time goes when lookup() meets it or
 * the next create() purges the table.
 */
#include "server/SessionManager.h"

#include <openssl/rand.h>

namespace Nobrel::Server {

// With a limit of 0, create() would search an empty map for its oldest entry and erase end(), so
// at least one slot is kept.
SessionManager::SessionManager(std::chrono::milliseconds idleExpiry, std::size_t maxSessions)
    : _idleExpiry(idleExpiry), _maxSessions(maxSessions == 0 ? 1 : maxSessions)
{
}

SessionManager::~SessionManager() = default;

std::string SessionManager::create(const std::string& account)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    static const char* const hex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes)
    {
        id += hex[b >> 4];
        id += hex[b & 0x0F];
    }

    std::lock_guard<std::mutex> lock(_mutex);
    auto now = Clock::now();
    // Purging first keeps expired entries from costing a live session its place.
    purgeExpired(now);
    if (_sessions.size() >= _maxSessions)
    {
        auto oldest = _sessions.begin();
        for (auto it = _sessions.begin(); it != _sessions.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        _sessions.erase(oldest);
    }
    _sessions[id] = Session{account, now};
    return id;
}

bool SessionManager::lookup(const std::string& id, std::string& account)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _sessions.find(id);
    if (it == _sessions.end())
        return false;
    auto now = Clock::now();
    // A session idle for exactly the expiry time is still live.
    if (now - it->second.lastUse > _idleExpiry)
    {
        _sessions.erase(it);
        return false;
    }
    it->second.lastUse = now;
    account = it->second.account;
    return true;
}

void SessionManager::remove(const std::string& id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _sessions.erase(id);
}

// The caller holds _mutex, which cannot be locked twice by one thread.
void SessionManager::purgeExpired(Clock::time_point now)
{
    for (auto it = _sessions.begin(); it != _sessions.end();)
    {
        if (now - it->second.lastUse > _idleExpiry)
            it = _sessions.erase(it);
        else
            ++it;
    }
}

} // namespace Nobrel::Server
