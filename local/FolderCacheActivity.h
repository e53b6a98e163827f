#pragma once

#include "local/DeletionGuard.h"
#include "local/HeldDeletion.h"
#include "local/IgnoreRules.h"
#include "local/SyncProblem.h"
#include "platform/Platform.h"

#include "support/BackgroundTask.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/UUID.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::DataSync { class DataSyncStore; }
namespace Nobrel::Platform { class FileSystem; }

namespace Nobrel::Sync {

class FSSyncDB;
class FSSyncRecord;

/// One background scan of the sync folder: compares the disk with the stored
/// records, turns every difference into a local change of its own store and saves
/// those changes in one transaction. One object serves one scan.
///
/// start, stop, wait and the result getters may be called from any thread; the
/// scan itself runs on a thread of its own at the platform's lowest priority
/// (joined before the object goes) and is the only user of its store, folder
/// list and parent index.
class FolderCacheActivity
{
public:
    /// Files of this size or larger are never synchronised.
    static constexpr std::int64_t LARGEST_FILE = 2097152000LL;
    /// A scan stops recording new or changed files past these totals...
    static constexpr std::uint64_t SCAN_BYTE_LIMIT = 104857600ULL;
    static constexpr std::uint64_t SCAN_FILE_LIMIT = 1000ULL;
    /// ...and logs its progress every this many folders.
    static constexpr int PROGRESS_EVERY = 100;

    /// root is the sync folder's absolute path; serverPlatform selects the
    /// path-length limit; statusSetText is the caller's current status set.
    /// Every look at the folder goes through fileSystem (the platform's when
    /// not given), which must outlive the scan.
    FolderCacheActivity(const std::string& root, std::shared_ptr<FSSyncDB> db, const std::string& clientId,
                        const std::string& friendlyName, const std::string& serverPlatform,
                        const std::string& statusSetText);
    FolderCacheActivity(Platform::FileSystem& fileSystem, const std::string& root, std::shared_ptr<FSSyncDB> db,
                        const std::string& clientId, const std::string& friendlyName,
                        const std::string& serverPlatform, const std::string& statusSetText);
    /// Stops a running scan and waits for it.
    virtual ~FolderCacheActivity();
    FolderCacheActivity(const FolderCacheActivity&) = delete;
    FolderCacheActivity& operator=(const FolderCacheActivity&) = delete;

    /// When a batch of deletions found by the scan is held for the user instead
    /// of being recorded. Before start.
    void setDeletionGuard(const DeletionGuard& guard);
    /// What the user keeps local: never recorded, and its absence is no
    /// deletion. Before start.
    void setExclusions(const IgnoreRules& rules);

    /// Starts the scan on a thread of its own. False (logged) when no thread could be had.
    bool start();
    /// Asks a running scan to end early and waits until it has: it still saves
    /// what it recorded so far.
    void stop();
    /// Waits until a started scan has ended.
    void wait();
    bool isRunning() const;

    /// Results, meaningful once isRunning() is false.
    bool hasChanges() const;
    /// Records written by the save.
    int getChanges() const;
    /// The scan stopped recording at its per-scan limit; another scan should follow.
    bool isLimitReached() const;
    /// Files whose deletion this scan held back for the user (a new batch).
    int getNewlyHeld() const;
    /// Files newly found that the server cannot hold (name, size, path length):
    /// each got an "Error" entry; the worker tells the user once.
    int getNewNameProblems() const;
    /// The store's status set text after the save (before it: the value given).
    std::string getStatusSetText() const;

    /// True when one of names contains the base name of path followed by
    /// "(Conflict_", or when that cannot be decided: a file beside its conflict
    /// copy is left as recorded.
    bool checkForConflict(const std::string& path, const std::vector<std::string>& names);
    /// What the name of a conflict copy of path contains: its base name (the
    /// last extension dropped) followed by "(Conflict_".
    static std::string conflictMark(const std::string& path);

    /// Longest relative path (in bytes, with its leading separator) the server
    /// platform can hold.
    static std::size_t pathLengthLimit(const std::string& serverPlatform);

protected:
    /// The scan; called on the pooled thread.
    void run();

private:
    struct FolderEntry
    {
        std::string name;
        std::string parent;
        std::string path;
        std::string absolutePath;
    };

    /// Live stored records by a hash of their parent path, sorted: a tenth of
    /// the memory a map of paths would take. The store owns the records for the
    /// whole scan.
    using ParentIndex = std::vector<std::pair<std::size_t, FSSyncRecord*>>;

    bool isStopped() const;
    bool isKeptLocal(const std::string& relativePath, const std::string& absolutePath);
    void scan(DataSync::DataSyncStore& store);
    void walkFolders(std::vector<FolderEntry>& folders);
    void processEntries(DataSync::DataSyncStore& store, const std::vector<std::string>& names,
                        const FolderEntry& folder);
    void processEntry(DataSync::DataSyncStore& store, const std::vector<std::string>& names,
                      const FolderEntry& folder, const std::string& name, bool& endFolder);
    void recordFile(DataSync::DataSyncStore& store, const std::vector<std::string>& names, const FolderEntry& folder,
                    const std::string& name, const std::string& relativePath, const std::string& absolutePath,
                    std::int64_t size, bool& endFolder);
    void findVanishedChildren(DataSync::DataSyncStore& store, const std::vector<std::string>& names,
                              const FolderEntry& folder);
    void deleteLiveSubtree(DataSync::DataSyncStore& store, const std::string& path, bool includeFolder);
    /// Records the deletions the walk found, or holds them for the user when
    /// they look like an accident; forgets held deletions that are settled.
    void settleDeletions(DataSync::DataSyncStore& store, std::vector<HeldDeletion>& toHold,
                         std::vector<Poco::UUID>& toRelease);
    /// A deletion from the server held here: the file stays, and is not sent back.
    bool isHeldFromServer(const Poco::UUID& id) const;
    /// An entry the server cannot hold, kept to be told about.
    void noteNameProblem(const std::string& relativePath, const std::string& reason);
    /// Adds size to the scan's totals; true when that crossed the per-scan limit.
    bool countFile(std::int64_t size, bool changed);

    std::shared_ptr<FSSyncRecord> lookup(DataSync::DataSyncStore& store, const std::string& relativePath) const;
    /// What the entry itself is; links are never followed.
    Platform::EntryKind entryKind(const std::string& absolutePath);
    /// The names of a folder in the file system's order. False when the path is
    /// not a folder or the listing failed anywhere: a partial list would read as
    /// deletions.
    bool listNames(const std::string& absolutePath, std::vector<Platform::ListedEntry>& entries,
                   std::vector<std::string>& names);

    Platform::FileSystem& _fileSystem;
    const std::string _root;
    const std::shared_ptr<FSSyncDB> _db;
    const std::string _clientId;
    const std::string _friendlyName;
    const std::size_t _pathLimit;

    Misc::BackgroundTask _task;
    /// Taken to set the stopped flag, so a stop never slips in between the
    /// activity's start and its first look at the flag.
    Poco::FastMutex _controlMutex;
    /// Cuts the start delay short when a stop arrives.
    Poco::Event _stopEvent;

    mutable Poco::FastMutex _resultMutex;
    std::string _statusSetText;
    std::atomic<int> _changes{0};
    std::atomic<bool> _limitReached{false};
    std::atomic<int> _newlyHeld{0};
    std::atomic<int> _newNameProblems{0};
    DeletionGuard _guard;
    IgnoreRules _exclusions;

    // The scan thread's own state.
    std::vector<FolderEntry> _folders;
    std::int32_t _foldersWalked = 0;
    std::uint64_t _byteCount = 0;
    std::uint64_t _fileCount = 0;
    ParentIndex _parentIndex;
    /// Live records whose file or folder is gone, by id (settled before the save).
    std::map<Poco::UUID, std::shared_ptr<FSSyncRecord>> _vanished;
    /// The held deletions as the scan began.
    std::map<Poco::UUID, HeldDeletion> _held;
    std::int64_t _syncedFiles = 0;
    std::vector<SyncProblem> _nameProblems;
};

} // namespace Nobrel::Sync
