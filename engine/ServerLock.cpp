/*
 * Takes and gives back the server's lock for one cycle. Taking it needs a live login; when that is
 * absent the call is spent on logging in and reports no lock, even if the login succeeds. Both
 * calls run inside guardStep and leave their findings in the shared context: whether the client is
 * authenticated and, when taking, how long to wait between cycles. The upload path from the
 * server's answer stays in the object for the send step.
 */
#include "engine/ServerLock.h"

#include "engine/SyncContext.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "support/Timing.h"

#include <Poco/Logger.h>

namespace Nobrel::Sync {

namespace {

const char* const LOCK = "Nobrel::Sync::FSWorker::doLock";
const char* const UNLOCK = "Nobrel::Sync::FSWorker::doUnlock";

} // namespace

bool ServerLock::take()
{
    Poco::Logger& log = Poco::Logger::get("Sync");
    log.trace(LOCK);
    return guardStep(
        LOCK, kSpacedErrors,
        [&] {
            const Timing timing = Timing::current();
            if (!_context.server)
                return false;
            // The context's flag and the server object's own state must both hold, since either
            // can turn false alone: a step clears the flag when a call reports the login gone.
            if (!_context.authenticated || !_context.server->loginState().loggedIn)
            {
                // No usable login: log in instead; the next cycle locks.
                if (!_context.server->loginState().refused)
                    _context.server->login();
                // Read afresh, since login() may have changed the state.
                const LoginState login = _context.server->loginState();
                if (login.loggedIn)
                {
                    _context.authenticated = true;
                    _context.fixedInterval = timing.fixedIntervalSec;
                }
                else
                {
                    _context.authenticated = false;
                    _context.fixedInterval = timing.failedIntervalSec;
                    if (login.refused)
                        _context.report.post("Failed to Login!");
                }
                return false;
            }
            const LockResult lock = _context.server->lock();
            if (lock.loginGone)
                _context.authenticated = false;
            // Nothing was agreed with the server, so the pace and the upload path keep their
            // earlier values.
            if (lock.status == CallStatus::Failed || lock.status == CallStatus::Broken)
                return false;
            _context.authenticated = true;
            if (lock.status == CallStatus::Refused)
            {
                log.trace("LOCK failed. Server says: " + lock.reason);
                return false;
            }
            // Kept before the version check, so uploadPath() is already filled when a mismatch
            // below makes this return false.
            _uploadPath = lock.uploadPath;
            if (lock.protocolVersion != kSyncProtocolVersion)
            {
                log.error("Bad Sync Protocol Version from Server: " + lock.protocolVersion);
                _context.report.post("Failure: Incompatible Versions");
                _context.fixedInterval = timing.failedIntervalSec;
                return false;
            }
            _context.fixedInterval = timing.fixedIntervalSec;
            return true;
        },
        [&] {
            _context.authenticated = false;
            return false;
        });
}

bool ServerLock::giveBack()
{
    Poco::Logger& log = Poco::Logger::get("Sync");
    log.trace(UNLOCK);
    return guardStep(
        UNLOCK, kSpacedErrors,
        [&] {
            if (!_context.server)
                return false;
            const CallResult unlock = _context.server->unlock();
            if (unlock.loginGone)
                _context.authenticated = false;
            // A refused unlock is only logged and still counts as given back, because the return
            // below is false for Failed alone.
            if (unlock.status == CallStatus::Refused)
                log.error("UNLOCKED Server FAILED, ignoring");
            // A broken exchange counts as given back, as an error of the step always did.
            return unlock.status != CallStatus::Failed;
        },
        [&] {
            _context.authenticated = false;
            return true;
        });
}

} // namespace Nobrel::Sync
