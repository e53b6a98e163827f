/*
 * Takes the server's sync lock, gives it back, and starts and stops the activity that belongs to
 * it. Locking also covers login: without a usable session doLock logs in and still answers false,
 * so true comes only with a granted lock and a matching protocol version. The upload path from the
 * lock answer stays in a member for the upload step. Both steps go through guardStep with a second
 * lambda that drops _authenticated, which sends the next doLock into its login branch.
 */
#include "engine/FSWorker.h"

#include "engine/RefreshLockActivity.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "support/Timing.h"

#include <Poco/Logger.h>

namespace Nobrel::Sync {

namespace {

const char* const LOCK = "Nobrel::Sync::FSWorker::doLock";
const char* const UNLOCK = "Nobrel::Sync::FSWorker::doUnlock";

} // namespace

bool FSWorker::doLock()
{
    Poco::Logger& log = Poco::Logger::get("Sync");
    log.trace(LOCK);
    return guardStep(
        LOCK, kSpacedErrors,
        [&] {
            const Timing timing = Timing::current();
            if (!_server)
                return false;
            if (!_authenticated || !_server->loginState().loggedIn)
            {
                // No usable login: log in instead; the next cycle locks.
                if (!_server->loginState().refused)
                    _server->login();
                // Read again because login() may just have changed the state. A login that was
                // already refused is not repeated.
                const LoginState login = _server->loginState();
                if (login.loggedIn)
                {
                    _authenticated = true;
                    _fixedInterval = timing.fixedIntervalSec;
                }
                else
                {
                    _authenticated = false;
                    _fixedInterval = timing.failedIntervalSec;
                    if (login.refused)
                        post("Failed to Login!");
                }
                return false;
            }
            const LockResult lock = _server->lock();
            if (lock.loginGone)
                _authenticated = false;
            // Returns before _uploadPath and _fixedInterval are touched, so a failed exchange
            // leaves their earlier values in place.
            if (lock.status == CallStatus::Failed || lock.status == CallStatus::Broken)
                return false;
            _authenticated = true;
            if (lock.status == CallStatus::Refused)
            {
                log.trace("LOCK failed. Server says: " + lock.reason);
                return false;
            }
            _uploadPath = lock.uploadPath;
            if (lock.protocolVersion != kSyncProtocolVersion)
            {
                log.error("Bad Sync Protocol Version from Server: " + lock.protocolVersion);
                post("Failure: Incompatible Versions");
                _fixedInterval = timing.failedIntervalSec;
                return false;
            }
            _fixedInterval = timing.fixedIntervalSec;
            return true;
        },
        [&] {
            _authenticated = false;
            return false;
        });
}

bool FSWorker::doUnlock()
{
    Poco::Logger& log = Poco::Logger::get("Sync");
    log.trace(UNLOCK);
    return guardStep(
        UNLOCK, kSpacedErrors,
        [&] {
            if (!_server)
                return false;
            // Only a Failed status makes this lambda answer false once there is a server; a
            // refusal is logged and counts as given back.
            const CallResult unlock = _server->unlock();
            if (unlock.loginGone)
                _authenticated = false;
            if (unlock.status == CallStatus::Refused)
                log.error("UNLOCKED Server FAILED, ignoring");
            // A broken exchange counts as given back, as an error of the step always did.
            return unlock.status != CallStatus::Failed;
        },
        [&] {
            _authenticated = false;
            return true;
        });
}

void FSWorker::startRefreshLock()
{
    // Ends the previous activity first, so at most one is held. If prepare() declines, the new
    // object stays unstarted until stopRefreshLock() drops it.
    stopRefreshLock();
    _refreshLock = std::make_unique<RefreshLockActivity>();
    if (_server && _refreshLock->prepare(*_server))
        _refreshLock->start();
}

void FSWorker::stopRefreshLock()
{
    if (!_refreshLock)
        return;
    _refreshLock->stop();
    _refreshLock.reset();
}

} // namespace Nobrel::Sync
