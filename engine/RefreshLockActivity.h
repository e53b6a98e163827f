#pragma once

#include "support/BackgroundTask.h"

#include <Poco/Event.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>

#include <memory>
#include <string>

namespace Nobrel { class NobrelConnector; }

namespace Nobrel::Sync {

/// Renews the server-side sync lock once a minute while a cycle holds it, on a
/// thread of its own, with its own session and request built from the
/// connector before it starts. Stopping joins the thread.
class RefreshLockActivity
{
public:
    explicit RefreshLockActivity(const std::string& clientId);
    virtual ~RefreshLockActivity();

    /// Builds the session and the request; false when the connector has no login.
    bool prepare(const NobrelConnector& connector);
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
    Poco::Net::HTTPRequest _request;
    std::unique_ptr<Poco::Net::HTTPClientSession> _session;
    std::string _clientId;
};

} // namespace Nobrel::Sync
