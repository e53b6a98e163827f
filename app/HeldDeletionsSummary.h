#pragma once

#include "local/HeldDeletion.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Nobrel::Sync {

/// What the held deletions amount to, in words for the tray's dialog and the
/// command line: how many files each way, and in which folders.
class HeldDeletionsSummary
{
public:
    explicit HeldDeletionsSummary(const std::vector<HeldDeletion>& held);

    bool empty() const { return _toServer.files == 0 && _fromServer.files == 0 && _items == 0; }
    std::int64_t filesToServer() const { return _toServer.files; }
    std::int64_t filesFromServer() const { return _fromServer.files; }

    /// A few lines: each direction with its folders (at most maxFolders each).
    std::string text(std::size_t maxFolders = 10) const;
    /// The label of the button that lets the deletions go on.
    std::string confirmLabel() const;

private:
    struct Side
    {
        std::int64_t files = 0;
        /// Folder ("/" form, "" for the top) → files held in it.
        std::map<std::string, std::int64_t> folders;
        std::string from; ///< the computer a deletion came from
    };
    static std::string describe(const Side& side, std::size_t maxFolders);

    Side _toServer;
    Side _fromServer;
    std::size_t _items = 0;
};

} // namespace Nobrel::Sync
