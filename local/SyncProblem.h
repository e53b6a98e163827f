#pragma once

#include <Poco/UUID.h>

#include <cstdint>
#include <string>

namespace Nobrel::Sync {

/// One item the sync set aside instead of stopping for it: a change from the
/// server that cannot be applied here, a local change that cannot be sent, or
/// a file the server cannot hold. A row of the database's PROBLEMS table;
/// retried with a growing delay (the first two kinds) until it goes through.
struct SyncProblem
{
    enum Kind
    {
        Receive = 0, ///< a server change not applied here
        Send = 1,    ///< a local change not sent
        Name = 2     ///< never sent until the user renames or moves it
    };

    Poco::UUID id;
    int kind = Receive;
    std::string fullPath; ///< "\\" form
    /// What went wrong and what happens next, in words for the user.
    std::string reason;
    int attempts = 0;
    /// Seconds since 1970 before which the item is not tried again.
    std::int64_t nextRetry = 0;
    /// Receive: the server's record as it arrived (base64 of its wire form),
    /// applied later by itself, and the stamp ("peer:version", empty for none)
    /// the local record had then: a record changed since makes it obsolete.
    std::string payload;
    std::string previousStamp;
};

} // namespace Nobrel::Sync
