/*
 * Runs file syncing on a worker thread: start logs in, launches run and then the folder monitor,
 * and the shutdown path sets a stop flag, wakes the queue and joins. Each pass of run waits on the
 * change queue, checks that the sync folder is the prepared one, takes in a finished scan, and
 * then may run a cycle or start a scan. A cycle takes the server lock, receives and applies the
 * server's changes, sends local ones and unlocks. Cycles and scans take turns: none starts while a
 * scan runs, and a scan waits until no cycle is pending. Status and failure texts have their own
 * mutexes because other threads read them.
 */
#include "engine/FSWorker.h"

#include "engine/RefreshLockActivity.h"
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
#include <Poco/Logger.h>

namespace Nobrel::Sync {

namespace {

Poco::Logger& syncLog()
{
    // Poco keeps loggers by name, so every call reaches the same "Sync" logger.
    return Poco::Logger::get("Sync");
}

} // namespace

// _started is an auto-reset event: the wait in start consumes the signal that run sets.
FSWorker::FSWorker(const std::string& syncFolder, const std::string& dataFolder, std::shared_ptr<FSSyncDB> db,
                   Platform::FileSystem& fileSystem)
    : _thread("Sync"), _started(true), _fs(fileSystem), _syncFolder(syncFolder), _dataFolder(dataFolder),
      _db(std::move(db)),
      _fixedInterval(Timing::current().fixedIntervalSec)
{
}

FSWorker::~FSWorker()
{
    // A worker released without shutdown must not leave its thread behind.
    _stopRequested = true;
    // The loop may be asleep in waitDequeueNotification; without the wake-up the join would last
    // until that wait times out.
    _changeQueue.wakeUpAll();
    joinThread();
    stopRefreshLock();
    if (_folderScan)
    {
        // The scan is touched only after the join, since the loop starts, reads and releases it
        // without a lock.
        _folderScan->stop();
        _folderScan.reset();
    }
    _server.reset();
}

void FSWorker::setServer(std::shared_ptr<SyncServer> server)
{
    _server = std::move(server);
}

bool FSWorker::start(const SyncSettings& settings)
{
    putSyncStatus("Starting Up...");
    _settings = settings;
    _clientId = settings.clientId;
    _friendlyName = settings.friendlyName;
    Poco::Logger& root = Poco::Logger::root();
    root.trace("Host Name: " + _clientId);
    root.trace("Friendly Name: " + _friendlyName);

    _deltaReceived = false;
    _firstScanPending = true;
    // Without a database the folder id and the exclusions are empty, and refreshExclusions does
    // nothing.
    _folderId = _db ? SyncFolderMark::storedId(*_db) : std::string();
    _exclusions = _db ? SyncExclusions::applied(*_db) : IgnoreRules();
    _exclusionsShrank = false;
    _refreshLock.reset();
    _notificationQueue.embeddedMode(false);
    try
    {
        if (!_server)
        {
            auto connector = std::make_shared<NobrelConnector>(_settings, true);
            // A pause or stop ends a transfer held to the rate limits at once.
            connector->setCancelFlag(&_stopRequested);
            _server = std::make_shared<HttpSyncServer>(connector, _clientId, _friendlyName, serverOs());
        }
        // A login that fails without throwing does not stop the start: the thread runs anyway, and
        // each receive tries the login again through loginAttempt. It happens before the thread
        // exists, so _authenticated needs no lock.
        const LoginState login = _server->login();
        if (login.loggedIn)
        {
            _authenticated = true;
            root.trace("Authenticated OK");
        }
        else
        {
            if (login.refused)
                post("Failed to Login!");
            root.trace("Authenticated Failed");
        }

        _thread.start(*this);
        _threadStarted = true;
        // Returns once run has been entered. The signal is its first statement, so the resets that
        // follow it there may still be under way.
        _started.wait();

        root.trace("Starting up FS Monitor");
        _monitor = std::make_shared<FSMonitor>(_syncFolder, _changeQueue);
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
    // An exception may come before or after the thread was started; joinThread copes with both.
    // The stop flag stays set and start does not clear it, so a worker that failed to start or was
    // shut down cannot be started again.
    _stopRequested = true;
    _changeQueue.wakeUpAll();
    joinThread();
    return false;
}

bool FSWorker::shutdown()
{
    syncLog().trace("Shutdown FSWorker Thread");
    putSyncStatus("Shutting down...");
    // The source of change notifications is stopped first, then the thread that consumes them.
    if (_monitor)
        _monitor->stop();
    _stopRequested = true;
    _changeQueue.wakeUpAll();
    // The refresher and the scan belong to the worker thread while it runs:
    // they are touched here only once it has ended.
    joinThread();
    stopRefreshLock();
    // The worker thread uses _server without a lock, so it is released only after the join.
    _server.reset();
    syncLog().trace("FSWorker Thread exited");
    return true;
}

// Callers must set _stopRequested and wake the queue first, or the join waits for a loop that goes
// on. A second call, such as the destructor after shutdown, does nothing.
void FSWorker::joinThread()
{
    // Joined whenever it was started: a thread that says it no longer runs may
    // still be on its way out, and the thread object must outlive that.
    if (_threadStarted)
    {
        _thread.join();
        _threadStarted = false;
    }
}

bool FSWorker::isRunning() const
{
    return _thread.isRunning();
}

void FSWorker::run()
{
    _started.set();
    _random.seed(std::random_device{}());
    _sendList.clear();
    _remoteChanges.clear();
    _rescanRequested = false;
    _syncPending = true;

    while (!_stopRequested)
    {
        // Gives null on a timeout or a wake-up, so a pass runs even when nothing changed; that is
        // how timed cycles come about. The stop flag is read again right after the wait, so no
        // work begins during a shutdown.
        Poco::Notification::Ptr notification(_changeQueue.waitDequeueNotification(Timing::current().loopWaitMs));
        if (_stopRequested)
            break;
        // An exception ends this pass only: it is logged and the loop goes on, so one failed cycle
        // or scan does not end syncing.
        try
        {
            // Notifications are folded into one flag, so ten queued changes do not mean ten scans.
            // It is set before the checks below, so a change seen while the folder is away or a
            // scan runs is remembered.
            if (notification && dynamic_cast<DirChangeNotification*>(notification.get()))
                _rescanRequested = true;

            if (!checkSyncFolder())
                continue;
            // While a scan runs, no cycle starts and no held decision is carried out.
            if (_folderScan && _folderScan->isRunning())
                continue;
            if (_folderScan)
            {
                // What the scan found is sent by a cycle, which now comes after the short random
                // wait instead of the fixed interval.
                if (_folderScan->hasChanges())
                    _syncPending = true;
                if (const int left = _folderScan->getNewNameProblems(); left > 0)
                {
                    // The wording follows the count: 1 gives "1 file is not synced because the
                    // server cannot hold it as it is", 3 gives "3 files are ... hold them as they
                    // are".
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
                if (_folderScan->isLimitReached())
                    _rescanRequested = true;
                // Kept from the finished scan before it is released, because checkForChanges hands
                // it to the next one.
                _statusSetText = _folderScan->getStatusSetText();
                _folderScan->stop();
                _folderScan.reset();
                putSyncStatus(_cycleError.empty() ? std::string("Idle") : _cycleError);
            }

            settleHeldDecisions();

            // The timer counts microseconds; the division gives whole seconds, rounded down.
            const Poco::Timestamp::TimeDiff elapsed = _cycleTimer.elapsed() / Poco::Timestamp::resolution();
            // At least 1, because the value is used as a divisor below.
            const int modulo = std::max(1, Timing::current().pendingIntervalModulo);
            // While a cycle is pending, the limit is drawn afresh on each pass. With a modulo of
            // 30 and 5 seconds elapsed, draws of 0 to 4 start the cycle and 5 to 29 wait; from 30
            // seconds on every draw starts it. Otherwise the comparison is strict: an interval of
            // 120 starts at 121.
            const long limit = _syncPending ? static_cast<long>(_random() % static_cast<unsigned>(modulo)) : _fixedInterval;
            if (elapsed > limit)
                cycle();

            // A pending cycle goes before a requested scan; the request stays set until
            // checkForChanges has started one.
            if (!_syncPending && _rescanRequested)
            {
                syncLog().trace("Requesting another FS Scan");
                checkForChanges();
            }
        }
        catch (const Poco::Exception& e)
        {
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

void FSWorker::refreshExclusions()
{
    // A folder that is not the prepared one has no pattern file to read.
    if (!_db || _exclusionsShrank ||
        SyncFolderMark::check(_fs, _syncFolder, _folderId) != SyncFolderMark::State::Ready)
        return;
    IgnoreRules wanted;
    if (!SyncExclusions::wanted(_syncFolder, *_db, wanted) || wanted == _exclusions)
        return;
    // Only rules that exclude at least as much as the present ones are taken up while running. If
    // a path came back, the old rules stay in force and the flag makes later calls return early.
    if (!wanted.excludesAtLeast(_exclusions))
    {
        syncLog().information("FS Paths kept local came back; the records are matched with the server afresh at "
                              "the next start");
        _exclusionsShrank = true;
        return;
    }
    // Stored before it is used: if storing fails, the old rules stay in memory too and the next
    // call tries again.
    if (!SyncExclusions::storeApplied(*_db, wanted))
        return;
    _exclusions = wanted;
    syncLog().information("FS Kept local now: " + std::to_string(wanted.patternTexts().size()) + " pattern(s), " +
                          std::to_string(wanted.uncheckedFolders().size()) + " unchecked folder(s)");
}

void FSWorker::cycle()
{
    refreshExclusions();
    // Reset before the lock is tried, so a cycle that fails early also waits out its limit before
    // the next.
    _cycleTimer.update();
    {
        Poco::Mutex::ScopedLock lock(_cycleFailureMutex);
        _cycleFailure.clear();
    }
    loadProblemState();
    bool locked = false;
    try
    {
        if (doLock())
        {
            locked = true;
            startRefreshLock();
            bool ok = syncFromServer();
            // A general reason, used only when no step has noted a more exact one.
            if (!ok && getCycleFailure().empty())
                noteCycleFailure("the server's changes could not be received");
            if (ok && _restorePending && !_stopRequested)
                restoreHeldDeletions();
            if (ok && !_stopRequested)
                retryReceiveProblems();
            // Nothing is sent unless the receive went through and no server change is left in the
            // list.
            if (ok && _remoteChanges.empty() && !_sendList.empty())
                syncToServer();
            // Cleared before the call, so that an exception from doUnlock does not make the
            // handler below unlock a second time.
            locked = false;
            doUnlock();
            // A failed receive leaves the flag as it was, so a pending cycle is tried again after
            // the short random wait.
            if (ok)
                _syncPending = false;
            stopRefreshLock();
        }
    }
    catch (...)
    {
        // Whatever escaped, the server lock is given back and the lists cleared
        // before the loop logs the error.
        if (locked)
            doUnlock();
        stopRefreshLock();
        _sendList.clear();
        _remoteChanges.clear();
        putSyncStatus("Idle");
        throw;
    }
    _sendList.clear();
    _remoteChanges.clear();
    // A failure the user must know of stays shown until a cycle mends it.
    putSyncStatus(_cycleError.empty() ? std::string("Idle") : _cycleError);
}

bool FSWorker::checkSyncFolder()
{
    const SyncFolderMark::State state = SyncFolderMark::check(_fs, _syncFolder, _folderId);
    if (state == SyncFolderMark::State::Ready)
    {
        if (_folderPaused)
        {
            _folderPaused = false;
            {
                Poco::Mutex::ScopedLock lock(_folderProblemMutex);
                _folderProblem.clear();
            }
            syncLog().information("The sync folder is back: " + _syncFolder);
            putSyncStatus("Idle");
            // Whatever changed while it was away is found by a scan.
            _rescanRequested = true;
        }
        return true;
    }
    // Logged and posted when the pause begins or its cause changes, not on every pass; the status
    // text below is renewed each time.
    if (!_folderPaused || _folderState != static_cast<int>(state))
    {
        _folderPaused = true;
        _folderState = static_cast<int>(state);
        const std::string problem = SyncFolderMark::problemText(state, _syncFolder);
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

std::string FSWorker::getCycleFailure() const
{
    Poco::Mutex::ScopedLock lock(_cycleFailureMutex);
    return _cycleFailure;
}

void FSWorker::noteCycleFailure(const std::string& what)
{
    Poco::Mutex::ScopedLock lock(_cycleFailureMutex);
    // A download tried again in the same cycle is told once.
    if (("; " + _cycleFailure + "; ").find("; " + what + "; ") == std::string::npos)
        _cycleFailure += (_cycleFailure.empty() ? "" : "; ") + what;
}

void FSWorker::setDeletionGuard(const DeletionGuard& guard)
{
    // Written without a lock and read by the worker thread when it sets up a scan.
    _deletionGuard = guard;
}

std::string FSWorker::getFolderProblem() const
{
    Poco::Mutex::ScopedLock lock(_folderProblemMutex);
    return _folderProblem;
}

void FSWorker::checkForChanges()
{
    // Scans wait for the first server delta. _rescanRequested stays set on this return, so the
    // loop asks again.
    if (!_deltaReceived)
        return;
    if (_folderScan)
    {
        _folderScan->stop();
        _folderScan.reset();
    }
    // Brought up to date first, so that the scan works with the patterns the user has now.
    refreshExclusions();
    putSyncStatus("Checking for Changes...");
    _folderScan = std::make_unique<FolderCacheActivity>(_fs, _syncFolder, _db, _clientId, _friendlyName,
                                                        _settings.serverOs, _statusSetText);
    _folderScan->setDeletionGuard(_deletionGuard);
    _folderScan->setExclusions(_exclusions);
    _folderScan->start();
    _rescanRequested = false;
}

bool FSWorker::syncFromServer()
{
    putSyncStatus("Checking Server...");
    bool ok = false;
    if (_server && !_server->loginState().loggedIn)
        _authenticated = false;
    if (_authenticated)
    {
        putSyncStatus("Getting Server Changes...");
        // ok is set by the delta step, while go says whether to continue. With nothing more to do,
        // go can be false and ok true, and the cycle still counts as received.
        bool go = doGetSyncDelta(ok);
        if (go && !_stopRequested)
        {
            putSyncStatus("Downloading Files...");
            go = doDownloadFiles();
            // Nothing of the delta was applied: the cycle did not succeed.
            if (!go)
                ok = false;
        }
        if (go && !_stopRequested)
        {
            putSyncStatus("Completing to Local...");
            ok = doEndSync();
        }
    }
    putSyncStatus("Idle");
    // Comes after the steps, so a login that succeeds here serves the next cycle; this one still
    // returns ok as it stands.
    if (!_authenticated)
        loginAttempt();
    if (_deltaReceived && _firstScanPending)
    {
        // Queues the first scan, once, as soon as a delta has been received; before that
        // checkForChanges would turn it away.
        _changeQueue.enqueueNotification(new DirChangeNotification);
        _firstScanPending = false;
    }
    return ok;
}

void FSWorker::syncToServer()
{
    if (!_deltaReceived)
        return;
    if (_server && !_server->loginState().loggedIn)
        _authenticated = false;
    if (_stopRequested)
        return;
    if (_authenticated)
    {
        putSyncStatus("Sending to Server...");
        bool go = doBeginTransaction();
        if (go && !_stopRequested)
        {
            putSyncStatus("Sending Files...");
            go = doSendFiles();
        }
        if (go && !_stopRequested)
        {
            putSyncStatus("Completing to Server...");
            doEndTransaction();
        }
        // On a stop the status is left alone, so "Shutting down..." is not replaced by "Idle".
        if (_stopRequested)
            return;
    }
    putSyncStatus("Idle");
    // Set again after sending, so the wait for the next cycle counts from the end of a long
    // upload, not from its beginning.
    _cycleTimer.update();
    if (!_authenticated)
        loginAttempt();
}

void FSWorker::loginAttempt()
{
    if (!_server)
        return;
    // A refused login is not sent again; the user is told of the refusal on each call instead.
    if (!_server->loginState().refused)
        _server->login();
    const LoginState login = _server->loginState();
    if (login.loggedIn)
    {
        _authenticated = true;
        Poco::Logger::root().trace("Authenticated OK");
    }
    else
    {
        if (login.refused)
            post("Failed to Login!");
        Poco::Logger::root().trace("Authentication Failed");
    }
}

void FSWorker::requestSync()
{
    // Set before the notification, so the loop it wakes already sees the pending cycle. The
    // notification also requests a scan, which follows that cycle.
    _syncPending = true;
    _changeQueue.enqueueNotification(new DirChangeNotification);
}

std::string FSWorker::getSyncStatus()
{
    try
    {
        // Does not wait, so the caller's thread is never held up by a writer.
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

void FSWorker::putSyncStatus(const std::string& status)
{
    try
    {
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

System::NotificationQueue& FSWorker::getNotificationQueue()
{
    return _notificationQueue;
}

void FSWorker::post(const std::string& message)
{
    _notificationQueue.insertItem("Nobrel Sync", message, "", true);
}

std::string FSWorker::serverOs() const
{
    return _settings.serverOs;
}

} // namespace Nobrel::Sync
