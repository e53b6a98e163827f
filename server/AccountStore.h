#pragma once

#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "server/NoFollowTree.h"
#include "server/ServerConfig.h"
#include "server/StagingArea.h"
#include "server/SyncLock.h"
#include "support/DataSyncRecord.h"
#include "support/DataSyncStatusSet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Nobrel::DataSync { class DataSyncStore; }

namespace Nobrel::Server {

/// Everything one account keeps, under <root>/<account>/:
///   files/            the committed tree, what downloads serve
///   staging/<client>/ uploads of one client, waiting for its endtransaction
///   sync.db           the records and the server's status set (FSSyncDB)
///   commit.journal    present only while a commit moves files into place
/// Every client path is confined with PathGuard and then reached through a
/// NoFollowTree: a link planted anywhere in the account folder is never
/// followed. Staged bytes count against the quota and the staging limits;
/// staging folders left untouched expire. Safe for concurrent use: commits, store loads and opening committed files are
/// serialised by one mutex, so a reader never sees records whose files are not
/// in place yet.
class AccountStore
{
public:
    static constexpr const char* PEER = "SYNCSERVER";
    static constexpr const char* FILES = "files";
    static constexpr const char* STAGING = "staging";

    /// The outcome of endtransaction; message is what the "command" answer carries.
    struct CommitResult
    {
        bool ok = false;
        std::string message;
        int accepted = 0;
    };

    AccountStore(const AccountConfig& config, const std::string& serverRoot, std::chrono::milliseconds lockExpiry,
                 StagingLimits staging = {});
    virtual ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    /// Creates the folders, opens the database, finishes a commit that a stop
    /// interrupted and sweeps expired staging. False with error set when the
    /// account cannot be served.
    bool open(std::string& error);

    const AccountConfig& config() const;
    SyncLock& syncLock();
    const std::string& accountDir() const;

    /// "staging/<encoded client id>": the upload path handed to a client; empty
    /// when the id cannot name a folder.
    static std::string stagingFolder(const std::string& clientId);

    /// The account folder's tree; valid once open succeeded.
    const NoFollowTree& tree() const;

    /// The committed file a client path ("files/...") names, as components below
    /// the account folder; false when the path is not confined to the committed tree.
    bool committedPath(const std::string& clientPath, NoFollowTree::Parts& parts) const;
    /// The staged file of clientId at a path relative to its staging folder.
    bool stagedPath(const std::string& clientId, const std::string& relativePath, NoFollowTree::Parts& parts) const;
    /// The folder an upload's "path" names ("staging/<client>[/<parent>...]"); a
    /// trailing "/" (what a client sends for a file at the top) is allowed.
    bool uploadFolder(const std::string& clientPath, NoFollowTree::Parts& parts) const;

    /// Opens a committed file for reading; invalid when it is missing or not a
    /// regular file reached without a link.
    FileDescriptor openCommitted(const NoFollowTree::Parts& parts, std::int64_t& size);
    /// The size of a regular file at parts; false for anything else.
    bool fileSize(const NoFollowTree::Parts& parts, std::int64_t& size) const;

    /// Starts an upload into an upload folder: sweeps expired staging when due
    /// and reserves the room the upload may fill (see StagingArea::reserve).
    std::int64_t beginUpload(const NoFollowTree::Parts& folder);
    /// Ends it: growth is how much the staged file changed by.
    void endUpload(const NoFollowTree::Parts& folder, std::int64_t reserved, std::int64_t growth);

    /// Records describing the files staged for clientId (full path and size), at
    /// most limit of them: the server record list of begintransaction.
    std::vector<Sync::FSSyncRecordPtr> stagedRecords(const std::string& clientId, std::size_t limit = 100000);

    /// Loads the server store (peer "SYNCSERVER") from the database.
    bool loadStore(DataSync::DataSyncStore& store);

    /// Applies a client's delta: confines every record path, merges with the
    /// framework (a conflict refuses the whole), checks the quota and that every
    /// accepted file's content is staged with its size, then saves the records
    /// and moves the staged files into the tree. Nothing changes unless it all
    /// passes. Messages: "badpath", "badrecord", "conflict", "duplicatepath",
    /// "exceededsyncsize", "missingcontent", "servererror".
    CommitResult commit(const std::string& clientId, const DataSync::DataSyncStatusSet& senderStatus,
                        const DataSync::DataSyncStatusSet& receiverStatus,
                        std::vector<DataSync::DataSyncRecordPtr> records);

    /// Bytes of live files as recorded.
    std::int64_t usedBytes();

private:
    std::string journalPath() const;
    /// Sweeps expired staging folders; the caller holds _mutex.
    void sweepStaging();

    AccountConfig _config;
    std::string _dir;
    StagingLimits _stagingLimits;
    std::unique_ptr<NoFollowTree> _tree;
    std::unique_ptr<StagingArea> _staging;
    std::atomic<std::int64_t> _liveBytes{0};
    SyncLock _lock;
    Sync::FSSyncDB _db;
    std::mutex _mutex;
};

} // namespace Nobrel::Server
