/*
 * Runs syncing on one background thread, which wakes on queued change notifications or a timeout
 * and alternates between server cycles and scans of the local folder. start() logs in, starts the
 * thread and then the monitor that feeds the queue. Each pass of run() checks the folder, collects
 * a finished scan, settles held deletions, then starts a cycle when due or a requested scan when
 * no sync is pending. Scan and cycle hand over through _syncPending and _rescanRequested, and
 * share their state in _context. Stopping needs the flag set first, then the queue woken, then the
 * thread joined.
 */
#include "engine/SyncWorker.h"

#include "engine/HeldDeletions.h"
#include "engine/SyncCycle.h"
#include "engine/SyncLog.h"
#include "local/DirChangeNotification.h"
#include "local/FSMonitor.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "local/FolderCacheActivity.h"
#include "local/SyncExclusions.h"
#include "local/SyncFolderMark.h"
#include "net/HttpSyncServer.h"
#include "net/NobrelConnector.h"
#include "support/Exception.h"
#include "support/Timing.h"

#include <Poco/Exception.h>

namespace Nobrel::Sync {

SyncWorker::SyncWorker(const std::string& syncFolder, const std::string& dataFolder, std::shared_ptr<FSSyncDB> db,
                       Platform::FileSystem& fileSystem)
    : _thread("Sync"), _started(true), _context(fileSystem, syncFolder, dataFolder, std::move(db), *this)
{
    // The context gets the address of the flag, not its value, so code that holds only the context
    // can see a stop while it works.
    _context.stop = &_stopRequested;
    _context.fixedInterval = Timing::current().fixedIntervalSec;
}

SyncWorker::~SyncWorker()
{
    // A worker released without shutdown must not leave its thread behind.
    _stopRequested = true;
    _changeQueue.wakeUpAll();
    joinThread();
    // shutdown() leaves a scan in place, so it is ended here, after the join, when the worker
    // thread can no longer be using it.
    if (_folderScan)
    {
        _folderScan->stop();
        _folderScan.reset();
    }
    // The connector made in start() holds the address of _stopRequested, so this reference to the
    // server is dropped while the flag still exists.
    _context.server.reset();
}

void SyncWorker::setServer(std::shared_ptr<SyncServer> server)
{
    // A server set before start() is used as it is; start() builds an HTTP one only when there is
    // none.
    _context.server = std::move(server);
}

bool SyncWorker::start(const SyncSettings& settings)
{
    putSyncStatus("Starting Up...");
    _settings = settings;
    _context.clientId = settings.clientId;
    _context.friendlyName = settings.friendlyName;
    Poco::Logger& root = Poco::Logger::root();
    root.trace("Host Name: " + _context.clientId);
    root.trace("Friendly Name: " + _context.friendlyName);

    // No scan can start until a delta has been received: checkForChanges() returns early while
    // this is false, and _firstScanPending makes cycle() queue the first scan afterwards.
    _context.deltaReceived = false;
    _firstScanPending = true;
    // Without a database the folder id is empty and no exclusion rules apply.
    _context.folderId = _context.db ? SyncFolderMark::storedId(*_context.db) : std::string();
    _context.exclusions = _context.db ? SyncExclusions::applied(*_context.db) : IgnoreRules();
    _exclusionsShrank = false;
    _notificationQueue.embeddedMode(false);
    try
    {
        if (!_context.server)
        {
            auto connector = std::make_shared<NobrelConnector>(_settings, true);
            // A pause or stop ends a transfer held to the rate limits at once.
            connector->setCancelFlag(&_stopRequested);
            _context.server = std::make_shared<HttpSyncServer>(connector, _context.clientId, _context.friendlyName,
                                                               _settings.serverOs);
        }
        const LoginState login = _context.server->login();
        if (login.loggedIn)
        {
            _context.authenticated = true;
            root.trace("Authenticated OK");
        }
        else
        {
            // Only a refusal is shown to the user; another failed login is just traced. In both
            // cases the worker still starts, and start() returns true unless an exception ends it.
            if (login.refused)
                post("Failed to Login!");
            root.trace("Authenticated Failed");
        }

        _thread.start(*this);
        _threadStarted = true;
        // run() signals this as its first act, so the monitor starts only once the loop's thread
        // is running.
        _started.wait();

        root.trace("Starting up FS Monitor");
        _monitor = std::make_shared<FSMonitor>(_context.syncFolder, _changeQueue);
        _monitor->start();
        root.trace("Started up");
        return true;
    }
    catch (const Poco::Exception& e)
    {
        syncLog().error("Nobrel::Sync::FSWorker::start" + std::string("Poco Exception caught : ") + e.displayText());
    }
    catch (const std::exception& e)
    {
        syncLog().error("Nobrel::Sync::FSWorker::start" + std::string("Exception caught : ") + e.what());
    }
    // The exception may have come after the thread was started, for instance from the monitor, so
    // the thread is stopped and joined here; joinThread() does nothing if it never started.
    _stopRequested = true;
    _changeQueue.wakeUpAll();
    joinThread();
    return false;
}

bool SyncWorker::shutdown()
{
    syncLog().trace("Shutdown FSWorker Thread");
    putSyncStatus("Shutting down...");
    // The source of change notifications is stopped before the thread that consumes them.
    if (_monitor)
        _monitor->stop();
    // Set before the wake-up: a thread woken first could find the flag still false and go back to
    // waiting for a full loopWaitMs.
    _stopRequested = true;
    _changeQueue.wakeUpAll();
    // The refresher and the scan belong to the worker thread while it runs:
    // they are touched here only once it has ended.
    joinThread();
    _context.server.reset();
    syncLog().trace("FSWorker Thread exited");
    return true;
}

void SyncWorker::joinThread()
{
    // Joined whenever it was started: a thread that says it no longer runs may
    // still be on its way out, and the thread object must outlive that.
    if (_threadStarted)
    {
        _thread.join();
        // Cleared so that the destructor can call this again after shutdown() without joining
        // twice.
        _threadStarted = false;
    }
}

bool SyncWorker::isRunning() const
{
    return _thread.isRunning();
}

void SyncWorker::run()
{
    _started.set();
    _random.seed(std::random_device{}());
    _rescanRequested = false;
    // The first cycle uses the short random limit below instead of waiting for the fixed interval.
    _syncPending = true;

    while (!_stopRequested)
    {
        // The result is null when the wait times out, and the pass goes on all the same:
        // intervals, finished scans and the folder's state are checked without any change being
        // reported.
        Poco::Notification::Ptr notification(_changeQueue.waitDequeueNotification(Timing::current().loopWaitMs));
        if (_stopRequested)
            break;
        try
        {
            // A notification only sets a flag, so a burst of changes leads to one scan and not one
            // for each.
            if (notification && dynamic_cast<DirChangeNotification*>(notification.get()))
                _rescanRequested = true;

            if (!checkSyncFolder())
                continue;
            // No cycle starts while a scan is running. A change reported meanwhile stays in
            // _rescanRequested and leads to another scan.
            if (_folderScan && _folderScan->isRunning())
                continue;
            // Reached only with a finished scan; its results are taken once, since the object is
            // released at the end of this block.
            if (_folderScan)
            {
                if (_folderScan->hasChanges())
                    _syncPending = true;
                if (const int left = _folderScan->getNewNameProblems(); left > 0)
                {
                    post(std::to_string(left) + (left == 1 ? " file is" : " files are") +
                         " not synced because the server cannot hold " + (left == 1 ? "it" : "them") +
                         " as " + (left == 1 ? "it is" : "they are") +
                         " (a name, size or path it cannot take): see Recent Activity for what to change.");
                }
                if (const int held = _folderScan->getNewlyHeld(); held > 0)
                {
                    post(std::to_string(held) +
                         " files were deleted on this computer. To be safe, the deletions are held back: the files "
                         "stay on the server and your other computers. Choose Held Deletions in the menu (or run "
                         "nobrelsync-cli deletions) to delete them there too, or to restore them here.");
                }
                // A scan that stopped at its limit is followed by another one.
                if (_folderScan->isLimitReached())
                    _rescanRequested = true;
                // Handed to the next scan when checkForChanges() creates it.
                _context.statusSetText = _folderScan->getStatusSetText();
                _folderScan->stop();
                _folderScan.reset();
                putSyncStatus(_context.cycleError.empty() ? std::string("Idle") : _context.cycleError);
            }

            const HeldDeletions::Settled settled = HeldDeletions::settleDecisions(_context);
            if (settled.rescan)
                _rescanRequested = true;
            // restorePending keeps a restore that is already waiting from asking for a sync again
            // on each pass.
            if (settled.restore && !_context.restorePending)
            {
                _context.restorePending = true;
                _syncPending = true;
            }

            // The timer counts in microseconds; the division makes whole seconds.
            const Poco::Timestamp::TimeDiff elapsed = _cycleTimer.elapsed() / Poco::Timestamp::resolution();
            const int modulo = std::max(1, Timing::current().pendingIntervalModulo);
            // A new limit is drawn on each pass while a sync is pending. With a modulo of 5 it is
            // 0 to 4, so a cycle may start after 1 second and surely does at a pass where 5 have
            // gone by. Otherwise a fixed interval of 300 lets it start at 301. The modulo is at
            // least 1 because the remainder by zero is undefined.
            const long limit =
                _syncPending ? static_cast<long>(_random() % static_cast<unsigned>(modulo)) : _context.fixedInterval;
            if (elapsed > limit)
                cycle();

            // A scan waits until the pending sync has succeeded. When cycle() fails to receive,
            // _syncPending stays set and the scan request is kept for a later pass.
            if (!_syncPending && _rescanRequested)
            {
                syncLog().trace("Requesting another FS Scan");
                checkForChanges();
            }
        }
        catch (const Poco::Exception& e)
        {
            // An exception ends this pass and not the thread; the flags keep their values, so the
            // work still wanted is taken up again on a later pass.
            syncLog().error("Nobrel::Sync::FSWorker::run" + std::string("Poco Exception caught : ") + e.displayText() +
                            " " + e.message());
        }
        catch (const Nobrel::Exception& e)
        {
            syncLog().error("Nobrel::Sync::FSWorker::run" + std::string("Exception caught : ") + e.message());
        }
        catch (...)
        {
            syncLog().error("Nobrel::Sync::FSWorker::run" + std::string("Unknown Exception caught : "));
        }
    }
}

void SyncWorker::refreshExclusions()
{
    // A folder that is not the prepared one has no pattern file to read.
    if (!_context.db || _exclusionsShrank ||
        SyncFolderMark::check(_context.fs, _context.syncFolder, _context.folderId) != SyncFolderMark::State::Ready)
        return;
    IgnoreRules wanted;
    // Both cycle() and checkForChanges() come through here first, so a change of the patterns is
    // taken up before either uses the rules.
    const SyncExclusions::Change change =
        SyncExclusions::compare(_context.syncFolder, *_context.db, _context.exclusions, wanted);
    if (change == SyncExclusions::Change::Same || change == SyncExclusions::Change::Unreadable)
        return;
    if (change == SyncExclusions::Change::BringsBack)
    {
        syncLog().information("FS Paths kept local came back; the records are matched with the server afresh at "
                              "the next start");
        // The rules in use stay as they are for the rest of this run, and the flag makes later
        // calls return at once until start() clears it.
        _exclusionsShrank = true;
        return;
    }
    // The rules in memory change only after they were stored, so a failed write leaves the old
    // ones in force in both places.
    if (!SyncExclusions::storeApplied(*_context.db, wanted))
        return;
    _context.exclusions = wanted;
    syncLog().information("FS Kept local now: " + std::to_string(wanted.patternTexts().size()) + " pattern(s), " +
                          std::to_string(wanted.uncheckedFolders().size()) + " unchecked folder(s)");
}

void SyncWorker::cycle()
{
    refreshExclusions();
    // Restarted before the attempt, so a cycle that fails or throws is also followed by a wait.
    _cycleTimer.update();
    {
        Poco::Mutex::ScopedLock lock(_cycleFailureMutex);
        _cycleFailure.clear();
    }
    SyncCycle sync(_context);
    // The first delta is followed by the first scan.
    auto firstScan = [this] {
        // Runs after a failed cycle too, because the delta may have arrived before the failure.
        // The notification passes through the queue and becomes a scan request in run().
        if (_context.deltaReceived && _firstScanPending)
        {
            _changeQueue.enqueueNotification(new DirChangeNotification);
            _firstScanPending = false;
        }
    };
    try
    {
        // On false the sync stays pending, so the next try comes after the short random limit and
        // not the fixed interval.
        if (sync.run())
            _syncPending = false;
        // Once the cycle has got as far as sending, the wait counts from its end, so a long upload
        // does not use up the interval.
        if (sync.sentToServer())
            _cycleTimer.update();
    }
    catch (...)
    {
        firstScan();
        putSyncStatus("Idle");
        throw;
    }
    firstScan();
    // A failure the user must know of stays shown until a cycle mends it.
    putSyncStatus(_context.cycleError.empty() ? std::string("Idle") : _context.cycleError);
}

bool SyncWorker::checkSyncFolder()
{
    const SyncFolderMark::State state = SyncFolderMark::check(_context.fs, _context.syncFolder, _context.folderId);
    if (state == SyncFolderMark::State::Ready)
    {
        // Done once, on the first pass that finds the folder ready after a pause.
        if (_folderPaused)
        {
            _folderPaused = false;
            {
                Poco::Mutex::ScopedLock lock(_folderProblemMutex);
                _folderProblem.clear();
            }
            syncLog().information("The sync folder is back: " + _context.syncFolder);
            putSyncStatus("Idle");
            // Whatever changed while it was away is found by a scan.
            _rescanRequested = true;
        }
        return true;
    }
    // The check runs on each pass of the loop, so the problem is logged and posted only when the
    // pause begins or its cause changes.
    if (!_folderPaused || _folderState != static_cast<int>(state))
    {
        _folderPaused = true;
        _folderState = static_cast<int>(state);
        const std::string problem = SyncFolderMark::problemText(state, _context.syncFolder);
        {
            Poco::Mutex::ScopedLock lock(_folderProblemMutex);
            _folderProblem = problem;
        }
        // A scan that runs on regardless finds the folder unready and records nothing.
        syncLog().error(problem);
        post(problem);
    }
    putSyncStatus(SyncFolderMark::statusText(state));
    return false;
}

std::string SyncWorker::getCycleFailure() const
{
    Poco::Mutex::ScopedLock lock(_cycleFailureMutex);
    return _cycleFailure;
}

void SyncWorker::noteCycleFailure(const std::string& what)
{
    Poco::Mutex::ScopedLock lock(_cycleFailureMutex);
    // A download tried again in the same cycle is told once.
    if (("; " + _cycleFailure + "; ").find("; " + what + "; ") == std::string::npos)
        _cycleFailure += (_cycleFailure.empty() ? "" : "; ") + what;
}

void SyncWorker::setDeletionGuard(const DeletionGuard& guard)
{
    // Takes effect with the next scan, which is given the guard when it is created.
    _context.deletionGuard = guard;
}

std::string SyncWorker::getFolderProblem() const
{
    Poco::Mutex::ScopedLock lock(_folderProblemMutex);
    return _folderProblem;
}

void SyncWorker::checkForChanges()
{
    // The request flag stays set, so the scan is asked for again on later passes until a delta has
    // arrived.
    if (!_context.deltaReceived)
        return;
    if (_folderScan)
    {
        _folderScan->stop();
        _folderScan.reset();
    }
    refreshExclusions();
    putSyncStatus("Checking for Changes...");
    _folderScan = std::make_unique<FolderCacheActivity>(_context.fs, _context.syncFolder, _context.db,
                                                        _context.clientId, _context.friendlyName, _settings.serverOs,
                                                        _context.statusSetText);
    _folderScan->setDeletionGuard(_context.deletionGuard);
    _folderScan->setExclusions(_context.exclusions);
    _folderScan->start();
    // Cleared last: if creating or starting the scan throws, the request remains.
    _rescanRequested = false;
}

void SyncWorker::requestSync()
{
    // Set before the notification is queued, so the pass it wakes already sees a sync pending.
    // That notification also requests a scan, which follows the sync.
    _syncPending = true;
    _changeQueue.enqueueNotification(new DirChangeNotification);
}

std::string SyncWorker::getSyncStatus()
{
    try
    {
        // The caller is not made to wait: if the status is being written at that moment, "Idle" is
        // returned instead.
        if (!_statusMutex.tryLock())
            return "Idle";
        std::string copy = _status;
        _statusMutex.unlock();
        return copy;
    }
    catch (...)
    {
        return "Idle";
    }
}

void SyncWorker::putSyncStatus(const std::string& status)
{
    try
    {
        // Waits at most 500 milliseconds for the lock; after that the previous status stays and
        // the miss is traced.
        if (_statusMutex.tryLock(500))
        {
            _status = status;
            _statusMutex.unlock();
            return;
        }
    }
    catch (...)
    {
    }
    syncLog().trace("Nobrel::Sync::FSWorker::putSyncStatus" + std::string("Put Sync Lock Failed"));
}

System::NotificationQueue& SyncWorker::getNotificationQueue()
{
    return _notificationQueue;
}

void SyncWorker::post(const std::string& message)
{
    _notificationQueue.insertItem("Nobrel Sync", message, "", true);
}

} // namespace Nobrel::Sync
