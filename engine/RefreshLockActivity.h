#pragma once

#include "support/BackgroundTask.h"

#include <Poco/Event.h>

#include <memory>

namespace Nobrel::Sync {

class LockRefresher;
class SyncServer;

/// Renews the server-side sync lock once a minute while a cycle holds it, on a
/// thread of its own, with a refresher the server made before it starts.
/// Stopping joins the thread.
class RefreshLockActivity
{
public:
    RefreshLockActivity();
    virtual ~RefreshLockActivity();

    /// Takes the server's refresher (worker thread); false when it has no login.
    bool prepare(SyncServer& server);
    void start();
    /// Sets the stopped flag and waits for the run to end.
    void stop();
    bool isRunning() const;

    void run();
    /// One refresh request; true when the server renewed the lock.
    bool doRefreshLock();

private:
    Misc::BackgroundTask _task;
    /// Cuts a sleep short on stop: the cycle that stops the refresher must
    /// not wait out the rest of a sleep.
    Poco::Event _wake{Poco::Event::EVENT_MANUALRESET};
    std::unique_ptr<LockRefresher> _refresher;
};

} // namespace Nobrel::Sync
