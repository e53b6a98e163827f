/*
 * Keeps a lock on the server alive from a background thread, which sleeps, sends one refresh
 * request and sleeps again until it is stopped. The refresher is shared between the caller and
 * that thread without a mutex, so prepare comes before start, and again only after stop.
 */
#include "engine/RefreshLockActivity.h"

#include "net/SyncServer.h"
#include "support/Exception.h"
#include "support/Timing.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace Nobrel::Sync {

RefreshLockActivity::RefreshLockActivity() : _task("RefreshLockActivity", [this] { run(); }) {}

// Joining here keeps the thread from using members that are being destroyed.
RefreshLockActivity::~RefreshLockActivity()
{
    stop();
}

bool RefreshLockActivity::prepare(SyncServer& server)
{
    _refresher = server.lockRefresher();
    return _refresher != nullptr;
}

void RefreshLockActivity::start()
{
    // The event stays set after a stop. Without the reset, a second run would not sleep at all and
    // would send requests back to back.
    _wake.reset();
    if (!_task.start())
        Poco::Logger::get("RefreshLockActivity").error("The lock refresher could not be started");
}

void RefreshLockActivity::stop()
{
    // The flag before the wake-up: a woken run must see it, or it would go
    // on to a refresh request.
    _task.requestStop();
    _wake.set();
    _task.wait();
}

bool RefreshLockActivity::isRunning() const
{
    return _task.isRunning();
}

void RefreshLockActivity::run()
{
    Poco::Logger& log = Poco::Logger::get("RefreshLockActivity");
    log.trace("Nobrel::Sync::RefreshLockActivity::run");
    try
    {
        while (!_task.isStopped())
        {
            const Timing timing = Timing::current();
            // The pause is the product of both values: 6 sleeps of 10000 ms, say, would make 60
            // seconds.
            for (int i = 0; i < timing.refreshSleeps && !_task.isStopped(); ++i)
                _wake.tryWait(timing.refreshSleepMs);
            if (_task.isStopped())
                break;
            // The result is not looked at: after a refused refresh the loop tries again next
            // round, whereas an exception ends the run.
            doRefreshLock();
        }
    }
    catch (const Poco::Exception& e)
    {
        log.error("Nobrel::Sync::RefreshLockActivity::run" + std::string("Exception caught : ") + e.displayText());
    }
    catch (const Nobrel::Exception& e)
    {
        log.error("Nobrel::Sync::RefreshLockActivity::run" + std::string("Exception caught : ") + e.message());
    }
    catch (...)
    {
        log.error("Nobrel::Sync::RefreshLockActivity::run" + std::string("Unknown Exception caught : "));
    }
    log.trace("Ending RefreshLockActivity ");
}

bool RefreshLockActivity::doRefreshLock()
{
    if (!_refresher)
        return false;
    // A broken exchange was logged by the refresher.
    const CallResult refreshed = _refresher->refresh();
    if (refreshed.status == CallStatus::Refused)
        Poco::Logger::get("Sync").trace("Background REFRESHLOCK failed. Server says: " + refreshed.reason);
    return refreshed.ok();
}

} // namespace Nobrel::Sync
