/*
 * Keeps one holder and a steady-clock deadline under a mutex. No timer clears a lapsed lock: each
 * public call reads the clock and treats a passed deadline as nobody holding it, and the next
 * acquire overwrites the old holder.
 */
#include "server/SyncLock.h"

namespace Nobrel::Server {

SyncLock::SyncLock(std::chrono::milliseconds expiry) : _expiry(expiry)
{
}

SyncLock::~SyncLock() = default;

// The caller must hold _mutex. At exactly _expires the lock has already lapsed.
bool SyncLock::liveLocked(Clock::time_point now) const
{
    return !_holder.empty() && now < _expires;
}

bool SyncLock::acquire(const std::string& clientId, const std::string& friendly, std::string& holderFriendly)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto now = Clock::now();
    if (liveLocked(now) && _holder != clientId)
    {
        holderFriendly = _holderFriendly;
        return false;
    }
    // Also reached by the holder itself, whose friendly name is replaced and whose time starts
    // anew from now, not from the old deadline.
    _holder = clientId;
    _holderFriendly = friendly;
    _expires = now + _expiry;
    return true;
}

bool SyncLock::refresh(const std::string& clientId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto now = Clock::now();
    if (!liveLocked(now) || _holder != clientId)
        return false;
    _expires = now + _expiry;
    return true;
}

bool SyncLock::release(const std::string& clientId, std::string& holderFriendly)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto now = Clock::now();
    if (liveLocked(now) && _holder != clientId)
    {
        holderFriendly = _holderFriendly;
        return false;
    }
    _holder.clear();
    _holderFriendly.clear();
    return true;
}

bool SyncLock::heldByOther(const std::string& clientId, std::string& holderFriendly)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (liveLocked(Clock::now()) && _holder != clientId)
    {
        holderFriendly = _holderFriendly;
        return true;
    }
    return false;
}

} // namespace Nobrel::Server
