#pragma once

#include "local/DeletionGuard.h"
#include "local/FSActivity.h"
#include "local/IgnoreRules.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Platform { class FileSystem; }

namespace Nobrel::Sync {

class FSSyncDB;
class SyncServer;

/// Where a cycle tells what it does: the status line, the user's
/// notifications and what failed. The worker shows them; tests record them.
///
/// Threading: called on the thread that runs the cycle.
class SyncReport
{
public:
    virtual ~SyncReport() = default;
    /// Replaces the status text.
    virtual void putSyncStatus(const std::string& status) = 0;
    /// Posts a user notification.
    virtual void post(const std::string& message) = 0;
    /// Adds to what failed in this cycle (a repeated text is told once).
    virtual void noteCycleFailure(const std::string& what) = 0;
    /// What failed in this cycle so far; empty when nothing did.
    virtual std::string getCycleFailure() const = 0;
};

/// Activity entries written at once, or kept during a batch (the apply step,
/// the settling of held deletions) and written together when it ends: one
/// trim of the list, not one per file.
class ActivityRecorder
{
public:
    explicit ActivityRecorder(std::shared_ptr<FSSyncDB> db) : _db(std::move(db)) {}
    void record(const FSActivity& entry);
    /// Keeps the entries from now on until flush.
    void beginBatch() { _batch = true; }
    /// Writes the kept entries in one go and ends the batch.
    void flush();

private:
    std::shared_ptr<FSSyncDB> _db;
    std::vector<FSActivity> _pending;
    bool _batch = false;
};

/// What the steps of a cycle share: the folders, the database, the file
/// system, the server, who this client is, where the cycle reports, and the
/// little that outlives one cycle (the login, the pace, the error a failed
/// cycle leaves shown). Every step takes it (in its constructor, or as the
/// first argument of a step that is a function); what one step hands the next
/// is a value it returns, never a field here.
///
/// Threading: the worker thread (or a test driving the steps) only.
struct SyncContext
{
    SyncContext(Platform::FileSystem& fileSystem, const std::string& syncFolder, const std::string& dataFolder,
                std::shared_ptr<FSSyncDB> database, SyncReport& syncReport);

    Platform::FileSystem& fs;
    std::string syncFolder;
    std::string dataFolder;
    std::shared_ptr<FSSyncDB> db;
    std::shared_ptr<SyncServer> server;
    std::string clientId;
    std::string friendlyName;
    /// The id of the prepared sync folder, as the database keeps it.
    std::string folderId;
    SyncReport& report;
    ActivityRecorder activities;
    /// When a batch of deletions (found here, or coming from the server) is held.
    DeletionGuard deletionGuard;
    /// What the user keeps local, as the records were matched under: the scan
    /// leaves it alone and the delta passes the server's records of it over.
    IgnoreRules exclusions;
    /// Set when the worker is asked to stop; the steps end early then.
    const std::atomic<bool>* stop = nullptr;

    // --- what outlives one cycle ---
    bool authenticated = false;
    /// Seconds between cycles while nothing is pending (longer after a failure).
    int fixedInterval = 120;
    /// A delta was received since the start: scans and sends may go on.
    bool deltaReceived = false;
    /// The status a failed cycle leaves instead of "Idle" (empty: none).
    std::string cycleError;
    /// The local store's status set as last saved (the scan starts from it).
    std::string statusSetText;
    /// A restore of held deletions waits for the next cycle.
    bool restorePending = false;

    bool stopRequested() const { return stop && stop->load(); }
    /// Data folder + ".nobrelcache".
    std::string cacheFolder() const;
    /// Absolute path of a record path ("\" form) below root, native separators.
    static std::string localPathOf(const std::string& root, const std::string& relativePath);
};

} // namespace Nobrel::Sync
