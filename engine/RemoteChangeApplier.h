#pragma once

#include "platform/FileSystem.h"
#include "support/DataSyncRecord.h"

#include <Poco/UUID.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Nobrel::Sync {

class FSSyncRecord;
struct SyncContext;

/// What applying remote changes did to the sync folder.
struct ApplyCounts
{
    int changed = 0;
    int conflicts = 0;
    int removed = 0;
};

/// Applies server records to the sync folder one at a time: folders created,
/// downloads put in place, conflict copies kept beside changed files,
/// deletions carried out (to the desktop trash). Paths come from the server
/// and are checked before any file-system call; a refused record is skipped so
/// that the rest of the list still applies.
///
/// Threading: the cycle's thread only.
class RemoteChangeApplier
{
public:
    /// sendList: the local changes not sent yet (they are never overwritten
    /// or deleted); it must outlive the applier.
    RemoteChangeApplier(SyncContext& context, const std::vector<DataSync::DataSyncRecordPtr>& sendList);

    /// Applies one record to the sync folder, adding to the counts. False when
    /// it could not be applied (problem() says why); a refused record counts as
    /// applied (it is listed in refused()).
    bool applyRemoteChange(const std::shared_ptr<FSSyncRecord>& record);
    /// Why the last applyRemoteChange failed, in words for the user.
    std::string problem() const;
    const ApplyCounts& counts() const { return _counts; }
    /// Records applyRemoteChange refused (unsafe path, link on the way): they
    /// are kept out of the saved store, so a record never claims a file that
    /// was not put on disk (the next scan would send that as a deletion).
    const std::set<Poco::UUID>& refused() const { return _refusedRecords; }
    /// Syncs the folders that received installed files, once each, so that the
    /// files' names reach the disk before the store that records them does.
    /// False for each that could not be synced, when logErrors says so.
    void syncInstalledFolders(bool logErrors);

    /// Before the installs: every complete download of records is given its
    /// final permissions, attributes and time, then all are synced to disk in
    /// one go, so that each install's own sync finds nothing left to write
    /// (one wait for the disk per file would bound a cycle of small files).
    void readyInstalls(const std::vector<DataSync::DataSyncRecordPtr>& records);
    /// Where the server turned a file into a folder, the local file gives way
    /// before the list is applied (the folder's content comes first in it):
    /// to the trash when it is the file as synced, else aside as a conflict copy.
    /// loaded: the local records before the delta.
    void makeWayForFolders(const std::vector<DataSync::DataSyncRecordPtr>& records,
                           const std::map<Poco::UUID, DataSync::DataSyncRecordPtr>& loaded);

    bool inSendList(const std::string& relativePath, bool compareWithParent);
    bool createDirectory(const std::string& absolutePath);
    bool checkExistingFile(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath, bool& same);
    /// expect: what must stand at localPath right before the rename (what the
    /// conflict check saw); anything else is a save made meanwhile, kept.
    bool installDownloadedFile(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath,
                               const Platform::InstallTarget& expect = Platform::InstallTarget());
    bool createConflictFile(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    bool createFolder(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    bool existsWithExactCase(const std::string& absolutePath);
    bool canDeleteFolder(const std::string& absolutePath);
    bool deleteLocalItem(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    /// Why a folder of the sync folder cannot be made, in words for the user.
    std::string obstacleReason(const std::string& folderPath) const;
    /// Moves a local file or folder to the desktop trash and lists it as deleted.
    /// False when the trash cannot take it: it then stays, with an "Error" entry.
    bool trashLocalItem(const std::string& fullPath, const std::string& localPath, const std::string& friendly);

private:
    SyncContext& _context;
    Platform::FileSystem& _fs;
    const std::vector<DataSync::DataSyncRecordPtr>& _sendList;
    ApplyCounts _counts;
    std::string _applyProblem;
    std::set<Poco::UUID> _refusedRecords;
    /// Folders that received installed files since the last syncInstalledFolders.
    std::set<std::string> _foldersToSync;
    /// Downloaded files given their final attributes and synced together
    /// before the installs (see readyInstalls).
    std::set<std::string> _readiedInstalls;
};

} // namespace Nobrel::Sync
