#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace Nobrel::Server {

/// The sync lock of one account: at most one client holds it; it lapses when not
/// taken again or refreshed within the expiry. Safe for concurrent use.
class SyncLock
{
public:
    using Clock = std::chrono::steady_clock;

    explicit SyncLock(std::chrono::milliseconds expiry);
    virtual ~SyncLock();

    /// Grants (or renews) the lock to clientId unless another client holds it;
    /// then false with that holder's friendly name.
    bool acquire(const std::string& clientId, const std::string& friendly, std::string& holderFriendly);

    /// Renews the lock when clientId holds it; false otherwise (a lapsed lock is
    /// not granted again by a refresh).
    bool refresh(const std::string& clientId);

    /// Gives the lock back. True when clientId held it or nobody did; false with
    /// the holder's friendly name when another client holds it.
    bool release(const std::string& clientId, std::string& holderFriendly);

    /// True when a client other than clientId holds a live lock.
    bool heldByOther(const std::string& clientId, std::string& holderFriendly);

private:
    bool liveLocked(Clock::time_point now) const;

    std::chrono::milliseconds _expiry;
    std::mutex _mutex;
    std::string _holder;
    std::string _holderFriendly;
    Clock::time_point _expires;
};

} // namespace Nobrel::Server
