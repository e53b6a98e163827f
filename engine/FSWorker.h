#pragma once

#include "local/DeletionGuard.h"
#include "local/FSActivity.h"
#include "local/HeldDeletion.h"
#include "local/IgnoreRules.h"
#include "local/SyncProblem.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "support/DataSyncRecord.h"
#include "support/NotificationQueue.h"
#include "net/SyncSettings.h"
#include "support/RecordMap.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/UUID.h>

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Nobrel::Sync {

class FSSyncDB;
class FSSyncRecord;
class FSMonitor;
class FolderCacheActivity;
class RefreshLockActivity;
class SyncServer;

/// The sync engine: a thread named "Sync" that waits for change notifications,
/// runs folder scans and runs sync cycles against the server (lock, delta,
/// downloads, apply, uploads, end transaction, unlock).
///
/// Threading: start, shutdown, requestSync and getSyncStatus are called from the
/// GUI thread; every step of a cycle runs on the worker thread only.
class FSWorker : public Poco::Runnable
{
public:
    /// fileSystem (the platform's by default) carries the file operations of the
    /// scan and of applying remote changes (installs included); it must outlive
    /// the worker.
    FSWorker(const std::string& syncFolder, const std::string& dataFolder, std::shared_ptr<FSSyncDB> db,
             Platform::FileSystem& fileSystem = Platform::Platform::instance().fileSystem());
    ~FSWorker() override;

    FSWorker(const FSWorker&) = delete;
    FSWorker& operator=(const FSWorker&) = delete;

    /// Logs in, starts the thread and the directory monitor. False when a step threw.
    bool start(const SyncSettings& settings);
    /// The server the cycles talk to. Before start; without one, start makes
    /// one from the settings.
    void setServer(std::shared_ptr<SyncServer> server);
    /// Stops the refresher, the monitor and the thread; returns when the thread ended.
    bool shutdown();
    void run() override;
    /// A cycle within 0 to 29 s, then a scan.
    void requestSync();
    /// The status text; "Idle" when it is being written right now.
    std::string getSyncStatus();
    /// Replaces the status text; dropped when the lock cannot be had within 500 ms.
    void putSyncStatus(const std::string& status);
    bool isRunning() const;
    System::NotificationQueue& getNotificationQueue();
    /// Why syncing is paused because of the sync folder itself (missing, not the
    /// prepared one), in words for the user; empty while the folder is fine.
    std::string getFolderProblem() const;
    /// What failed in the last cycle, in words for the user; empty when it
    /// went through. Any thread.
    std::string getCycleFailure() const;
    /// Adds to it (worker thread).
    void noteCycleFailure(const std::string& what);
    /// When a batch of deletions (found here, or coming from the server) is held
    /// for the user. Before start.
    void setDeletionGuard(const DeletionGuard& guard);
    /// True once the user brought back a path kept local (a pattern removed, a
    /// folder checked again): the records say nothing of it, so they must be
    /// matched with the server's afresh before it syncs, which a start does.
    /// Meanwhile the worker keeps to the rules it has. Any thread.
    bool exclusionsShrank() const { return _exclusionsShrank; }

    // --- the loop and the cycle (worker thread) ---
    /// Whether the sync folder is the prepared one. When it is not, syncing
    /// pauses (no scan, no cycle), the status says why and the user is told
    /// once; when it comes back, a scan follows.
    bool checkSyncFolder();
    void checkForChanges();
    /// Takes up what the user keeps local now, when it only adds to what was
    /// kept (see exclusionsShrank).
    void refreshExclusions();
    bool syncFromServer();
    void syncToServer();
    void loginAttempt();
    void startRefreshLock();
    void stopRefreshLock();

    // --- protocol steps (worker thread) ---
    bool doLock();
    bool doUnlock();
    bool doGetSyncDelta(bool& deltaReceivedOut);
    /// Splits records from the server by RemotePathGuard::isSafeRecord. Each
    /// refused one is logged and listed as an "Error" entry here, once; it is
    /// never fetched, applied or stored. Records of paths the user keeps local
    /// are passed over the same way, without an entry.
    void splitRemoteRecords(const std::vector<std::shared_ptr<FSSyncRecord>>& records,
                            std::vector<DataSync::DataSyncRecordPtr>& accepted,
                            std::vector<std::shared_ptr<FSSyncRecord>>& refused);
    bool doBeginTransaction();
    bool doDownloadFiles();
    bool doEndSync();
    bool doSendFiles();
    bool doSkipUpload(const std::shared_ptr<FSSyncRecord>& record);
    /// Sends the i-th of n files; false when it was set aside (see _sendAside).
    bool sendOneFile(const std::shared_ptr<FSSyncRecord>& record, std::size_t i, std::size_t n);
    bool doEndTransaction();
    /// The server's checksum of the first length bytes of the record's file:
    /// download true asks for the committed file, false for the staged upload.
    bool getCheckSum(const std::shared_ptr<FSSyncRecord>& record, std::int64_t length, std::string& checksum,
                     bool download);
    /// Whether the first length bytes of localFile are those the server holds
    /// of the record (committed: its file, else this client's staged upload),
    /// by the two checksums: a transfer may then go on from length. A checksum
    /// that cannot be had matches nothing.
    bool sameBeginning(const std::shared_ptr<FSSyncRecord>& record, bool committed, const std::string& localFile,
                       std::int64_t length);

    // --- applying remote changes to the sync folder (worker thread) ---
    bool inSendList(const std::string& relativePath, bool compareWithParent);
    bool createDirectory(const std::string& absolutePath);
    bool checkExistingFile(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath, bool& same);
    /// expect: what must stand at localPath right before the rename (what the
    /// conflict check saw); anything else is a save made meanwhile, kept.
    bool installDownloadedFile(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath,
                               const Platform::InstallTarget& expect = Platform::InstallTarget());
    /// Before the installs of a cycle: every complete download is given its
    /// final permissions, attributes and time, then all are synced to disk in
    /// one go, so that each install's own sync finds nothing left to write
    /// (one wait for the disk per file would bound a cycle of small files).
    void readyInstalls();
    /// Writes an entry to the activity list, or keeps it for flushActivities
    /// during the apply step.
    void recordActivity(const FSActivity& entry);
    /// Writes the kept entries in one go (one trim of the list, not one per file).
    void flushActivities();
    bool createConflictFile(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    bool createFolder(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    bool existsWithExactCase(const std::string& absolutePath);
    bool canDeleteFolder(const std::string& absolutePath);
    bool deleteLocalItem(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    /// Applies one record to the sync folder, adding to the three counters of
    /// doEndSync. False when the apply step must stop.
    bool applyRemoteChange(const std::shared_ptr<FSSyncRecord>& record);
    /// Where the server turned a file into a folder, the local file gives way
    /// before the list is applied (the folder's content comes first in it):
    /// to the trash when it is the file as synced, else aside as a conflict copy.
    /// loaded: the local records before the delta.
    void makeWayForFolders(const std::map<Poco::UUID, DataSync::DataSyncRecordPtr>& loaded);
    /// Why a folder of the sync folder cannot be made, in words for the user.
    std::string obstacleReason(const std::string& folderPath) const;
    /// Moves a local file or folder to the desktop trash and lists it as deleted.
    /// False when the trash cannot take it: it then stays, with an "Error" entry.
    bool trashLocalItem(const std::string& fullPath, const std::string& localPath, const std::string& friendly);

    // --- items set aside (worker thread) ---
    /// Records the items this step set aside: one "Error" entry each and one
    /// notification for those not known yet; each is tried again after a delay
    /// that grows with its attempts.
    void noteProblems(std::vector<SyncProblem> problems);
    /// Reads the items set aside before a cycle uses them.
    void loadProblemState();
    /// The server changes still waiting to be applied (after a retry cleared some).
    void loadWaitingReceive();
    /// A local change kept back that no longer waits to be sent (a server
    /// change replaced it, or it went in a later cycle) is no longer a problem.
    void clearSettledSendProblems();
    /// Records the local changes this cycle's send kept back (newStamps: the
    /// stamps they were given anew).
    void noteSendProblems(const std::map<Poco::UUID, std::string>& newStamps);
    /// The first try of a server change set aside earlier that is due: applied by
    /// itself (or kept as a conflict copy beside a local edit made since).
    void retryReceiveProblems();
    /// When an item set aside after attempts tries is tried again.
    static std::int64_t nextRetryAfter(int attempts);
    /// A record's stamp as text ("peer:version"; empty for none).
    static std::string stampOf(const DataSync::DataSyncRecordPtr& record);
    /// A record in a text form kept with a problem, and back (null when not one).
    static std::string encodeRecord(FSSyncRecord& record);
    static std::shared_ptr<FSSyncRecord> decodeRecord(const std::string& text);
    /// Whether a record is kept out of this cycle's send: a change of it from
    /// the server waits to be applied first, or this very version failed and
    /// waits for its retry.
    bool sendHeldBack(DataSync::DataSyncRecord& record) const;
    /// A live local file whose path a waiting server change needs as a folder.
    bool standsInAWaitingFolder(DataSync::DataSyncRecord& record) const;

    // --- held deletions (worker thread) ---
    /// Deletions from the server that would remove a mass of local files are
    /// held: kept out of the apply list and recorded for the user. storeBefore
    /// is the local store as loaded (before the delta). False when they could
    /// not be recorded (then nothing may be applied).
    bool holdIncomingDeletions(const std::map<Poco::UUID, DataSync::DataSyncRecordPtr>& loaded,
                               std::int64_t syncedFiles);
    /// Carries out what the user decided about held deletions: deletions from
    /// the server go to the trash here, or are sent back; deletions found here
    /// are sent (by the next scan). Restores from the server wait for a cycle.
    void settleHeldDecisions();
    /// Within a cycle: downloads what the user asked back of the held deletions.
    void restoreHeldDeletions();

    /// Posts a user notification (title "Nobrel Sync").
    void post(const std::string& message);

    // --- state read by steps and tests ---
    const std::string& getSyncFolder() const { return _syncFolder; }
    const std::string& getDataFolder() const { return _dataFolder; }
    /// Data folder + ".nobrelcache".
    std::string getCacheFolder() const;
    /// Absolute path of a record path ("\" form) below root, native separators.
    static std::string localPathOf(const std::string& root, const std::string& relativePath);

protected:
    // Fields in the order of the design; tests derive from the worker to reach them.
    Poco::Thread _thread;
    /// Started and not joined yet.
    bool _threadStarted = false;
    Poco::Event _started;
    Poco::NotificationQueue _changeQueue;
    std::atomic<bool> _stopRequested{false};
    Platform::FileSystem& _fs;
    std::string _syncFolder;
    std::string _dataFolder;
    std::unique_ptr<FolderCacheActivity> _folderScan;
    std::unique_ptr<RefreshLockActivity> _refreshLock;
    std::shared_ptr<FSSyncDB> _db;
    Poco::Timestamp _cycleTimer;
    std::shared_ptr<SyncServer> _server;
    std::vector<DataSync::DataSyncRecordPtr> _sendList;
    std::string _remoteStatus;
    std::string _remotePeer;
    std::string _localStatus;
    std::string _downloadBasePath;
    std::string _uploadPath;
    bool _authenticated = false;
    std::vector<DataSync::DataSyncRecordPtr> _remoteChanges;
    std::vector<std::shared_ptr<FSSyncRecord>> _serverRecords;
    std::string _clientId;
    std::string _friendlyName;
    std::shared_ptr<FSMonitor> _monitor;
    std::atomic<bool> _rescanRequested{false};
    std::atomic<bool> _syncPending{false};
    SyncSettings _settings;
    bool _deltaReceived = false;
    bool _firstScanPending = false;
    int _fixedInterval = 120;
    System::NotificationQueue _notificationQueue;
    std::string _status = "NobrelSync";
    Poco::Mutex _statusMutex;
    std::string _statusSetText;

    /// A server change set aside in this cycle, with the local record it would
    /// have replaced.
    struct AsideReceive
    {
        std::shared_ptr<FSSyncRecord> incoming;
        DataSync::DataSyncRecordPtr previous;
        std::string reason;
    };
    std::vector<AsideReceive> _receiveAside;
    /// This cycle's downloads that failed, by record: why.
    std::map<Poco::UUID, std::string> _downloadFailed;
    /// This cycle's local changes kept out of the send, by record: why (empty:
    /// held back without a problem of its own).
    std::map<Poco::UUID, std::string> _sendAside;
    /// Why the last applyRemoteChange that failed did.
    std::string _applyProblem;
    /// An upload of this cycle found the account's quota used up.
    bool _quotaExceeded = false;
    /// The items set aside as the cycle began: records with a server change
    /// waiting, and local changes not due for a retry yet.
    std::set<Poco::UUID> _waitingReceive;
    /// Their paths ("\\" form): a local file standing where their folder goes is
    /// held back too (the server would refuse a file with children).
    std::vector<std::string> _waitingReceivePaths;
    /// Local changes whose version failed and is not due yet: id → its stamp.
    std::map<Poco::UUID, std::string> _sendNotDue;
    std::set<Poco::UUID> _knownSendProblems;
    /// The status a failed cycle leaves instead of "Idle" (empty: none).
    std::string _cycleError;
    mutable Poco::Mutex _cycleFailureMutex;
    std::string _cycleFailure;

    DeletionGuard _deletionGuard;
    /// What the user keeps local, as the records were matched under.
    IgnoreRules _exclusions;
    std::atomic<bool> _exclusionsShrank{false};
    /// A restore of held deletions waits for the next cycle.
    bool _restorePending = false;

    /// The id of the prepared sync folder, as the database keeps it (read at start).
    std::string _folderId;
    /// Syncing paused because the folder is not the prepared one (worker thread).
    bool _folderPaused = false;
    int _folderState = 0;
    mutable Poco::Mutex _folderProblemMutex;
    std::string _folderProblem;

    // Records applyRemoteChange refused (unsafe path, link on the way): doEndSync
    // keeps them out of the saved store, so a record never claims a file that
    // was not put on disk (the next scan would send that as a deletion).
    std::set<Poco::UUID> _refusedRecords;
    /// Folders that received installed files since the last save of the store:
    /// synced once each before the store says the files are there.
    std::set<std::string> _foldersToSync;
    /// Downloaded files given their final attributes and synced together
    /// before this cycle's installs (see readyInstalls).
    std::set<std::string> _readiedInstalls;
    /// Activity entries of the apply step, written together when it ends
    /// (while _batchActivities is set; otherwise each is written at once).
    std::vector<FSActivity> _pendingActivities;
    bool _batchActivities = false;

    // Counters of doEndSync, raised by applyRemoteChange.
    int _changed = 0;
    int _conflicts = 0;
    int _removed = 0;

    std::mt19937 _random;

private:
    void cycle();
    void joinThread();
    std::string serverOs() const;
};

} // namespace Nobrel::Sync
