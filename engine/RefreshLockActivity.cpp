#include "engine/RefreshLockActivity.h"

#include "net/NobrelConnector.h"
#include "net/NobrelXmlParser.h"
#include "net/QueryEncoding.h"
#include "support/Exception.h"
#include "support/Timing.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>

#include <sstream>

namespace Nobrel::Sync {

RefreshLockActivity::RefreshLockActivity(const std::string& clientId)
    : _task("RefreshLockActivity", [this] { run(); }),
      _request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_0),
      _clientId(clientId)
{
}

RefreshLockActivity::~RefreshLockActivity()
{
    stop();
}

bool RefreshLockActivity::prepare(const NobrelConnector& connector)
{
    if (!connector.addSessionCookies(_request))
        return false;
    _session = NobrelConnector::createSession(connector.getBaseUrl());
    _session->setTimeout(Poco::Timespan(Timing::current().refreshTimeoutSec, 0));
    _request.setURI("/app/sync/refreshlock?&name=" + encodeQueryValue(_clientId));
    return true;
}

void RefreshLockActivity::start()
{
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
            for (int i = 0; i < timing.refreshSleeps && !_task.isStopped(); ++i)
                _wake.tryWait(timing.refreshSleepMs);
            if (_task.isStopped())
                break;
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
    Poco::Logger& log = Poco::Logger::get("Sync");
    const std::string name = "Nobrel::Sync::RefreshLockActivity::doRefreshLock";
    try
    {
        if (!_session)
            return false;
        _session->sendRequest(_request);
        Poco::Net::HTTPResponse response;
        std::istream& body = _session->receiveResponse(response);
        RecordList records = NobrelXmlParser::parseNobrelXML("lock", body);
        if (records.empty())
            return false;
        if (recordValue(records.front(), "success") == "true")
            return true;
        log.trace("Background REFRESHLOCK failed. Server says: " + recordValue(records.front(), "reason"));
        return false;
    }
    catch (const Poco::Exception& e)
    {
        log.error(name + " Poco Exception caught : " + e.displayText() + " " + e.message());
    }
    catch (const Nobrel::Exception& e)
    {
        log.error(name + " Exception caught : " + e.message());
    }
    catch (...)
    {
        log.error(name + " Unknown Exception caught : ");
    }
    return false;
}

} // namespace Nobrel::Sync
