#pragma once

#include "server/NoFollowTree.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace Nobrel::Server {

/// How much an account may stage and for how long.
struct StagingLimits
{
    /// Bytes one client's staging folder may hold; 0: no limit.
    std::int64_t clientBytes = 0;
    /// Bytes all staging folders of the account may hold together; 0: no limit.
    std::int64_t accountBytes = 0;
    /// A staging folder nothing was written to for this long is removed; 0: never.
    double expirySeconds = 0;
};

/// The bytes waiting in an account's staging folders ("staging/<client>"),
/// counted in memory so that an upload can be refused before it writes past a
/// limit: a rescan of the disk at every sweep corrects what the count missed.
/// An upload reserves the room it may use and gives back what it did not; a
/// reservation counts as used for every other upload, so uploads running side by
/// side cannot pass a limit together. A sweep removes folders untouched for the
/// expiry time, except those being uploaded to or kept by the caller.
/// Safe for concurrent use.
class StagingArea
{
public:
    /// folder: the staging folder (its components below the tree's root).
    StagingArea(const NoFollowTree& tree, NoFollowTree::Parts folder, StagingLimits limits, std::string account);
    virtual ~StagingArea();

    /// The growth an upload into the client folder may add: the least room left
    /// under the client limit, the account limit and the quota (0: none), which
    /// holds the live files and everything staged; -1 when nothing limits it.
    /// Held until release.
    std::int64_t reserve(const std::string& client, std::int64_t quota, std::int64_t liveBytes);
    /// Ends a reservation; growth is what the upload changed the staged bytes by.
    void release(const std::string& client, std::int64_t reserved, std::int64_t growth);
    /// The client folder is gone (its transaction committed).
    void forget(const std::string& client);

    /// True when a sweep is due at now (the first one always is).
    bool sweepDue(std::time_t now) const;
    /// Removes the folders untouched for the expiry time (never one being
    /// uploaded to: a cycle's uploads touch its folder far more often than the
    /// expiry) and recounts the rest from the disk.
    void sweep(std::time_t now);

private:
    struct Client
    {
        std::int64_t bytes = 0;
        std::int64_t reserved = 0;
        int uploads = 0;
    };

    std::int64_t totalLocked() const;

    const NoFollowTree& _tree;
    const NoFollowTree::Parts _folder;
    const StagingLimits _limits;
    const std::string _account;
    mutable std::mutex _mutex;
    std::map<std::string, Client> _clients;
    std::time_t _lastSweep = 0;
    bool _swept = false;
};

} // namespace Nobrel::Server
