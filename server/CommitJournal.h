#pragma once

#include "server/NoFollowTree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Nobrel::Server {

/// The file operations of one committed transaction, written before the records
/// are saved, so that a server stopped between saving and moving the files into
/// place finishes the moves at its next start instead of losing staged content.
/// Every operation is idempotent: replaying a journal that ran halfway is safe.
/// Paths are relative to the account folder, "/" between components, and are
/// confined again when the journal is applied. Not safe for concurrent use.
class CommitJournal
{
public:
    enum class Kind
    {
        Remove,  ///< remove the file or folder tree at "to" when present
        MakeDir, ///< create the folder "to" (and its parents); a file in the way goes
        Move,    ///< rename "from" to "to" when "from" still exists; a folder at "to" goes
    };

    struct Operation
    {
        Kind kind;
        std::string from;
        std::string to;
        /// For Move: the file's new modification time in record units; 0 keeps it.
        std::int64_t modified = 0;
    };

    CommitJournal();
    virtual ~CommitJournal();

    void remove(const std::string& to);
    void makeDir(const std::string& to);
    void move(const std::string& from, const std::string& to, std::int64_t modified);

    const std::vector<Operation>& operations() const;

    /// The store's status text once the transaction is saved: at start-up the
    /// journal is replayed only when the database holds exactly this text.
    std::string expectedStatus;

    /// Writes the journal through a temporary file, synced and renamed into place.
    bool write(const std::string& path) const;
    /// Reads a journal written by write; false when missing or malformed.
    bool read(const std::string& path);

    /// Runs every operation in the account's tree, never through a link: a link
    /// on the way of a source or a removal fails that operation; one in the way
    /// of a folder to be made is removed like any stale file. A failing operation
    /// is logged and the others still run; false when any failed.
    bool apply(const NoFollowTree& tree) const;

private:
    std::vector<Operation> _operations;
};

} // namespace Nobrel::Server
