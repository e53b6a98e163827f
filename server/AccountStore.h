#pragma once

#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "server/ServerConfig.h"
#include "server/SyncLock.h"
#include "support/DataSyncRecord.h"
#include "support/DataSyncStatusSet.h"

#include <chrono>
#include <cstdint>
#include <fstream>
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
/// Every client path is confined with PathGuard before it becomes a file name.
/// Safe for concurrent use: commits, store loads and opening committed files are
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

    AccountStore(const AccountConfig& config, const std::string& serverRoot, std::chrono::milliseconds lockExpiry);
    virtual ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    /// Creates the folders, opens the database and finishes a commit that a
    /// stop interrupted. False with error set when the account cannot be served.
    bool open(std::string& error);

    const AccountConfig& config() const;
    SyncLock& syncLock();
    const std::string& accountDir() const;

    /// "staging/<encoded client id>": the upload path handed to a client; empty
    /// when the id cannot name a folder.
    static std::string stagingFolder(const std::string& clientId);

    /// The committed file a client path ("files/...") names; false when the path
    /// is not confined to the committed tree.
    bool committedPath(const std::string& clientPath, std::string& absolute) const;
    /// The staged file of clientId at a path relative to its staging folder.
    bool stagedPath(const std::string& clientId, const std::string& relativePath, std::string& absolute) const;
    /// The folder an upload's "path" names ("staging/<client>[/<parent>...]"); a
    /// trailing "/" (what a client sends for a file at the top) is allowed.
    bool uploadFolder(const std::string& clientPath, std::string& absolute) const;

    /// Opens a committed file for reading; false when it is missing or not a file.
    bool openCommitted(const std::string& absolute, std::ifstream& in, std::int64_t& size);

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

    AccountConfig _config;
    std::string _dir;
    SyncLock _lock;
    Sync::FSSyncDB _db;
    std::mutex _mutex;
};

} // namespace Nobrel::Server
