/*
 * Runs one sync cycle under the server's lock. The server's changes are fetched, downloaded and
 * applied first; then a waiting restore of held deletions and earlier receive problems get their
 * turn, and local changes are sent last. Steps hand results on as returned values, while the
 * shared context carries the login and the stop request, which is looked at between steps. The
 * activity that refreshes the lock starts once the lock is taken and is stopped after it is given
 * back, also when an exception escapes.
 */
#include "engine/SyncCycle.h"

#include "engine/ApplyStep.h"
#include "engine/DeltaStep.h"
#include "engine/DownloadStep.h"
#include "engine/EndTransactionStep.h"
#include "engine/HeldDeletions.h"
#include "engine/ReceiveRetry.h"
#include "engine/RefreshLockActivity.h"
#include "engine/SendStep.h"
#include "engine/ServerLock.h"
#include "engine/SyncContext.h"
#include "net/SyncServer.h"

#include <Poco/Logger.h>

namespace Nobrel::Sync {

SyncCycle::SyncCycle(SyncContext& context) : _context(context), _problems(context)
{
}

SyncCycle::~SyncCycle()
{
    stopRefreshLock();
}

bool SyncCycle::run()
{
    _problems.load();
    ServerLock lock(_context);
    if (!lock.take())
        return false;
    bool received = false;
    try
    {
        // Inside the try, so that an exception while starting still gives the lock back.
        startRefreshLock();
        Delta delta;
        received = receive(delta); // delta → downloads → apply
        // Only when no step has noted a reason of its own, so the general text does not add to a
        // more exact one.
        if (!received && _context.report.getCycleFailure().empty())
            _context.report.noteCycleFailure("the server's changes could not be received");
        if (received && _context.restorePending && !stopping())
            HeldDeletions::restore(_context, delta);
        if (received && !stopping())
            retryReceiveProblems(_context, _problems, delta);
        // Sent only once nothing of the server's waits to be applied here.
        if (received && delta.records.empty() && !delta.sendList.empty())
            send(lock.uploadPath()); // begin → uploads → end transaction
    }
    catch (...)
    {
        // Whatever escaped, the server lock is given back before the loop logs the error.
        lock.giveBack();
        stopRefreshLock();
        throw;
    }
    lock.giveBack();
    stopRefreshLock();
    return received;
}

bool SyncCycle::receive(Delta& delta)
{
    status("Checking Server...");
    bool ok = false;
    if (_context.server && !_context.server->loginState().loggedIn)
        _context.authenticated = false;
    if (_context.authenticated)
    {
        status("Getting Server Changes...");
        delta = DeltaStep(_context, _problems).run();
        ok = delta.received;
        // ok and go part here: a delta received without work leaves ok true and go false, so
        // downloads and apply are skipped and the cycle still counts as received.
        bool go = delta.hasWork;
        Downloads downloads;
        if (go && !stopping())
        {
            status("Downloading Files...");
            downloads = DownloadStep(_context, delta.downloadBasePath).run(delta.records);
            go = downloads.ok;
            // Nothing of the delta was applied: the cycle did not succeed.
            if (!go)
                ok = false;
        }
        if (go && !stopping())
        {
            status("Completing to Local...");
            const ApplyResult applied = ApplyStep(_context, _problems, delta, downloads).run();
            ok = applied.ok;
            // run() sends only when this list is empty, so clearing it is what lets the local
            // changes go out in the same cycle; otherwise they wait.
            if (applied.settled)
                delta.records.clear();
        }
    }
    status("Idle");
    // A login lost in the steps above is tried again now, so that the next cycle can begin with
    // the lock instead of a login.
    if (!_context.authenticated)
        loginAttempt();
    return ok;
}

void SyncCycle::send(const std::string& uploadPath)
{
    if (!_context.deltaReceived)
        return;
    if (_context.server && !_context.server->loginState().loggedIn)
        _context.authenticated = false;
    if (stopping())
        return;
    if (_context.authenticated)
    {
        status("Sending to Server...");
        SendStep sending(_context, _problems, uploadPath);
        const std::optional<Transaction> transaction = sending.begin();
        bool go = transaction.has_value();
        Sent sent;
        if (go && !stopping())
        {
            status("Sending Files...");
            sent = sending.run(*transaction);
            go = sent.ok;
        }
        if (go && !stopping())
        {
            status("Completing to Server...");
            EndTransactionStep(_context, _problems, *transaction, sent.aside).run();
        }
        if (stopping())
            return;
    }
    status("Idle");
    // Set also when no transaction began or the client was not authenticated: it tells that the
    // step ran to its end, not that files were sent.
    _sent = true;
    if (!_context.authenticated)
        loginAttempt();
}

void SyncCycle::loginAttempt()
{
    if (!_context.server)
        return;
    // A login the server refused is not repeated here; the code below then works from the state as
    // it stands.
    if (!_context.server->loginState().refused)
        _context.server->login();
    const LoginState login = _context.server->loginState();
    if (login.loggedIn)
    {
        _context.authenticated = true;
        Poco::Logger::root().trace("Authenticated OK");
    }
    else
    {
        if (login.refused)
            _context.report.post("Failed to Login!");
        Poco::Logger::root().trace("Authentication Failed");
    }
}

void SyncCycle::startRefreshLock()
{
    // Ends an earlier activity first, so that two never refresh the lock at the same time.
    stopRefreshLock();
    _refreshLock = std::make_unique<RefreshLockActivity>();
    if (_context.server && _refreshLock->prepare(*_context.server))
        _refreshLock->start();
}

void SyncCycle::stopRefreshLock()
{
    if (!_refreshLock)
        return;
    // Stopped before it is destroyed. This also reaches an activity that prepare() turned down and
    // that was therefore never started.
    _refreshLock->stop();
    _refreshLock.reset();
}

void SyncCycle::status(const std::string& text)
{
    _context.report.putSyncStatus(text);
}

bool SyncCycle::stopping() const
{
    return _context.stopRequested();
}

} // namespace Nobrel::Sync
