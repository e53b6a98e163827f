#pragma once

#include "engine/SyncContext.h"
#include "local/DeletionGuard.h"
#include "net/SyncSettings.h"
#include "platform/Platform.h"
#include "support/NotificationQueue.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

namespace Nobrel::Sync {

class FSSyncDB;
class FSMonitor;
class FolderCacheActivity;
class SyncServer;

/// The sync engine's thread, named "Sync": it waits for change notifications,
/// runs folder scans, settles the user's decisions about held deletions and,
/// when one is due, runs a SyncCycle. It owns the change queue, the timers,
/// the status text and the notifications, and answers the GUI's questions.
///
/// Threading: start, shutdown, requestSync and the queries are called from the
/// GUI thread; scans and cycles run on the worker thread only.
class SyncWorker : public Poco::Runnable, public SyncReport
{
public:
    /// fileSystem (the platform's by default) carries the file operations of the
    /// scan and of applying remote changes (installs included); it must outlive
    /// the worker.
    SyncWorker(const std::string& syncFolder, const std::string& dataFolder, std::shared_ptr<FSSyncDB> db,
               Platform::FileSystem& fileSystem = Platform::Platform::instance().fileSystem());
    ~SyncWorker() override;

    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;

    /// Logs in, starts the thread and the directory monitor. False when a step threw.
    bool start(const SyncSettings& settings);
    /// The server the cycles talk to. Before start; without one, start makes
    /// one from the settings.
    void setServer(std::shared_ptr<SyncServer> server);
    /// When a batch of deletions (found here, or coming from the server) is held
    /// for the user. Before start.
    void setDeletionGuard(const DeletionGuard& guard);
    /// Stops the monitor and the thread; returns when the thread ended.
    bool shutdown();
    void run() override;
    /// A cycle within 0 to 29 s, then a scan.
    void requestSync();

    // --- queries (any thread) ---
    /// The status text; "Idle" when it is being written right now.
    std::string getSyncStatus();
    bool isRunning() const;
    /// A cycle or a scan is still to come (a scan that stopped at its per-scan
    /// limit asks for another one).
    bool syncPending() const { return _syncPending.load() || _rescanRequested.load(); }
    System::NotificationQueue& getNotificationQueue();
    /// Why syncing is paused because of the sync folder itself (missing, not the
    /// prepared one), in words for the user; empty while the folder is fine.
    std::string getFolderProblem() const;
    /// True once the user brought back a path kept local (a pattern removed, a
    /// folder checked again): the records say nothing of it, so they must be
    /// matched with the server's afresh before it syncs, which a start does.
    /// Meanwhile the worker keeps to the rules it has.
    bool exclusionsShrank() const { return _exclusionsShrank; }
    /// What failed in the last cycle, in words for the user; empty when it
    /// went through.
    std::string getCycleFailure() const override;

    // --- what a cycle reports (worker thread) ---
    /// Replaces the status text; dropped when the lock cannot be had within 500 ms.
    void putSyncStatus(const std::string& status) override;
    /// Posts a user notification (title "Nobrel Sync").
    void post(const std::string& message) override;
    /// Adds to what failed in this cycle.
    void noteCycleFailure(const std::string& what) override;

private:
    /// Whether the sync folder is the prepared one. When it is not, syncing
    /// pauses (no scan, no cycle), the status says why and the user is told
    /// once; when it comes back, a scan follows.
    bool checkSyncFolder();
    /// Starts a scan of the sync folder (once a delta was received).
    void checkForChanges();
    /// Takes up what the user keeps local now, when it only adds to what was
    /// kept (see exclusionsShrank).
    void refreshExclusions();
    /// One SyncCycle, and what the worker keeps of it.
    void cycle();
    void joinThread();

    Poco::Thread _thread;
    /// Started and not joined yet.
    bool _threadStarted = false;
    Poco::Event _started;
    Poco::NotificationQueue _changeQueue;
    std::atomic<bool> _stopRequested{false};
    /// What the cycles share with the worker: folders, database, server, login.
    SyncContext _context;
    SyncSettings _settings;
    std::unique_ptr<FolderCacheActivity> _folderScan;
    std::shared_ptr<FSMonitor> _monitor;
    Poco::Timestamp _cycleTimer;
    std::atomic<bool> _rescanRequested{false};
    std::atomic<bool> _syncPending{false};
    bool _firstScanPending = false;
    std::atomic<bool> _exclusionsShrank{false};
    std::mt19937 _random;

    System::NotificationQueue _notificationQueue;
    std::string _status = "NobrelSync";
    Poco::Mutex _statusMutex;
    mutable Poco::Mutex _cycleFailureMutex;
    std::string _cycleFailure;

    /// Syncing paused because the folder is not the prepared one (worker thread).
    bool _folderPaused = false;
    int _folderState = 0;
    mutable Poco::Mutex _folderProblemMutex;
    std::string _folderProblem;
};

} // namespace Nobrel::Sync
