#pragma once

#include <Poco/UUID.h>

#include <cstdint>
#include <string>

namespace Nobrel::Sync {

/// One deletion held back until the user decides: a mass of files gone from
/// this computer (not sent to the server), or a mass of deletions from another
/// computer (not carried out here). A row of the database's HELD table.
struct HeldDeletion
{
    enum Direction
    {
        ToServer = 0,  ///< gone here; the server still has it
        FromServer = 1 ///< deleted elsewhere; still here
    };
    enum Decision
    {
        Pending = 0,
        Confirm = 1, ///< the deletion goes on: sent to the server, or carried out here
        Restore = 2  ///< the files come back: downloaded again, or sent back to the server
    };

    Poco::UUID id;
    std::string fullPath; ///< "\\" form
    int type = 1;         ///< 0 folder, 1 file
    int direction = ToServer;
    int decision = Pending;
    /// The file as it was last synced: a held deletion from the server is carried
    /// out only on a file that still matches.
    std::int64_t size = 0;
    std::int64_t modified = 0;
    /// The computer the deletion came from (FromServer), else empty.
    std::string friendly;
};

} // namespace Nobrel::Sync
