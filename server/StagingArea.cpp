/*
 * Accounts for the staged bytes of one account, client by client, so that parallel uploads
 * together stay within the limits. An upload calls reserve() first and release() once at its end,
 * which turns the reservation into the bytes really added. sweep() rebuilds the counts from the
 * disk and removes expired folders, and sweepDue() tells when it is time. One mutex guards the
 * counts.
 */
#include "server/StagingArea.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <vector>

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

/// A sweep at most this often (seconds), or once per expiry time when shorter.
constexpr double MAX_SWEEP_INTERVAL = 600;

/// Marks a limit that does not apply.
constexpr std::int64_t NO_LIMIT_MARK = INT64_MIN;

/// The least of the rooms that apply, never below 0.
std::int64_t leastRoom(std::initializer_list<std::int64_t> rooms, bool& limited)
{
    // This 0 is returned when no limit applies, so the caller must look at limited before using
    // the result.
    std::int64_t least = 0;
    limited = false;
    for (std::int64_t room : rooms)
    {
        if (room == NO_LIMIT_MARK)
            continue;
        least = limited ? std::min(least, room) : room;
        limited = true;
    }
    return std::max<std::int64_t>(least, 0);
}

} // namespace

StagingArea::StagingArea(const NoFollowTree& tree, NoFollowTree::Parts folder, StagingLimits limits,
                         std::string account)
    : _tree(tree), _folder(std::move(folder)), _limits(limits), _account(std::move(account))
{
}

StagingArea::~StagingArea() = default;

// Reserved bytes count as used. The caller holds _mutex.
std::int64_t StagingArea::totalLocked() const
{
    std::int64_t total = 0;
    for (const auto& [name, client] : _clients)
        total += client.bytes + client.reserved;
    return total;
}

// Grants all the room left, or -1 when no limit applies. With a client limit of 100 and 30 held,
// an account limit of 200 and 150 used, and no quota, the rooms are 70 and 50, so 50 is granted. A
// second call before the release then gets 0, as the account is fully spoken for.
std::int64_t StagingArea::reserve(const std::string& client, std::int64_t quota, std::int64_t liveBytes)
{
    std::lock_guard<std::mutex> guard(_mutex);
    Client& own = _clients[client];
    const std::int64_t used = totalLocked();
    bool limited = false;
    std::int64_t room = leastRoom({_limits.clientBytes > 0 ? _limits.clientBytes - own.bytes - own.reserved : NO_LIMIT_MARK,
                                   _limits.accountBytes > 0 ? _limits.accountBytes - used : NO_LIMIT_MARK,
                                   quota > 0 ? quota - liveBytes - used : NO_LIMIT_MARK},
                                  limited);
    // Counted even when the room is 0 or unlimited, so each reserve() needs its release().
    ++own.uploads;
    if (!limited)
        return -1;
    own.reserved += room;
    return room;
}

void StagingArea::release(const std::string& client, std::int64_t reserved, std::int64_t growth)
{
    std::lock_guard<std::mutex> guard(_mutex);
    Client& own = _clients[client];
    // Skips the -1 of an unlimited upload, which reserved nothing.
    if (reserved > 0)
        own.reserved = std::max<std::int64_t>(own.reserved - reserved, 0);
    // A negative growth lowers the count, but never below 0.
    own.bytes = std::max<std::int64_t>(own.bytes + growth, 0);
    own.uploads = std::max(own.uploads - 1, 0);
}

void StagingArea::forget(const std::string& client)
{
    std::lock_guard<std::mutex> guard(_mutex);
    auto it = _clients.find(client);
    if (it == _clients.end())
        return;
    // A running upload still needs its entry: release() has to take back its reservation and
    // upload count.
    if (it->second.uploads > 0)
        it->second.bytes = 0;
    else
        _clients.erase(it);
}

bool StagingArea::sweepDue(std::time_t now) const
{
    std::lock_guard<std::mutex> guard(_mutex);
    // An expiry of 60 s gives a sweep every 60 s; a day, or no expiry at all, gives one every 600
    // s.
    double interval = _limits.expirySeconds > 0 ? std::min(_limits.expirySeconds, MAX_SWEEP_INTERVAL)
                                                : MAX_SWEEP_INTERVAL;
    return !_swept || static_cast<double>(now - _lastSweep) >= interval;
}

void StagingArea::sweep(std::time_t now)
{
    std::vector<std::string> names;
    _tree.list(_folder, names);
    std::lock_guard<std::mutex> guard(_mutex);
    _swept = true;
    _lastSweep = now;
    std::map<std::string, Client> fresh;
    // The uploads running keep their own count: their bytes are still on the way.
    for (const auto& [name, client] : _clients)
        if (client.uploads > 0)
            fresh[name] = client;
    for (const auto& name : names)
    {
        // Measuring a folder in use would replace its reservation and could remove files still
        // being written.
        if (fresh.count(name))
            continue;
        NoFollowTree::Parts path = _folder;
        path.push_back(name);
        std::int64_t bytes = 0;
        std::int64_t newest = 0;
        NoFollowTree::Kind kind = _tree.kind(path, &bytes, &newest);
        // Only a plain file's own size counts; a folder's bytes are summed from its files below.
        if (kind != NoFollowTree::Kind::File)
            bytes = 0;
        if (kind == NoFollowTree::Kind::Folder)
            _tree.forEachFile(path, [&](const NoFollowTree::Parts&, std::int64_t size, std::int64_t modified) {
                bytes += size;
                // One recently changed file keeps the whole folder from expiring.
                newest = std::max(newest, modified);
            });
        const std::int64_t age = static_cast<std::int64_t>(now) - newest;
        if (_limits.expirySeconds > 0 && static_cast<double>(age) > _limits.expirySeconds)
        {
            if (_tree.removeAll(path))
            {
                logger().information("Account " + _account + ": staging folder " + name + " untouched for " +
                                     std::to_string(age) + " s removed (" + std::to_string(bytes) + " bytes)");
                // Leaves the removed folder out of the new counts; one that could not be removed
                // is still counted below.
                continue;
            }
            logger().error("Account " + _account + ": cannot remove the expired staging folder " + name + ": " +
                           NoFollowTree::errorText());
        }
        fresh[name].bytes = bytes;
    }
    // Clients with no upload running and nothing left on disk drop out here.
    _clients.swap(fresh);
}

} // namespace Nobrel::Server
