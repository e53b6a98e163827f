#include "engine/FSWorker.h"

#include "engine/RefreshLockActivity.h"
#include "engine/StepGuard.h"
#include "engine/WorkerRequest.h"
#include "net/NobrelConnector.h"
#include "net/NobrelXmlParser.h"
#include "net/QueryEncoding.h"
#include "support/Timing.h"

#include <Poco/Logger.h>

#include <sstream>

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
            WorkerRequest call(_connector ? _connector->getBaseUrl() : std::string("http://localhost"),
                               timing.syncRequestTimeoutSec);
            if (!_connector)
                return false;
            if (!_authenticated || !_connector->addSessionCookies(call.request()))
            {
                // No usable login: log in instead; the next cycle locks.
                if (!_connector->hasLoginFailed())
                    _connector->Authenticate(false);
                if (_connector->isLoggedIn())
                {
                    _authenticated = true;
                    _fixedInterval = timing.fixedIntervalSec;
                }
                else
                {
                    _authenticated = false;
                    _fixedInterval = timing.failedIntervalSec;
                    if (_connector->hasLoginFailed())
                        post("Failed to Login!");
                }
                return false;
            }
            call.request().setURI("/app/sync/lock?friendly=" + encodeQueryValue(_friendlyName) +
                                  "&name=" + encodeQueryValue(_clientId));
            call.send();
            if (!answerUsable(call, LOCK))
                return false;
            std::istringstream body(call.readBody());
            RecordList records = NobrelXmlParser::parseNobrelXML("lock", body);
            if (records.empty())
            {
                _authenticated = false;
                return false;
            }
            _authenticated = true;
            const RecordMap& answer = records.front();
            if (recordValue(answer, "success") != "true")
            {
                log.trace("LOCK failed. Server says: " + recordValue(answer, "reason"));
                return false;
            }
            _uploadPath = recordValue(answer, "uploadpath");
            const std::string version = recordValue(answer, "syncversion");
            if (version != "2")
            {
                log.error("Bad Sync Protocol Version from Server: " + version);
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
            if (!_connector)
                return false;
            WorkerRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
            if (!_connector->addSessionCookies(call.request()))
            {
                log.error(std::string(UNLOCK) + "ERROR Preparing HTTP");
                return false;
            }
            call.request().setURI("/app/sync/unlock?friendly=" + encodeQueryValue(_friendlyName) +
                                  "&name=" + encodeQueryValue(_clientId));
            call.send();
            if (!answerUsable(call, UNLOCK))
                return false;
            std::istringstream body(call.readBody());
            RecordList records = NobrelXmlParser::parseNobrelXML("unlock", body);
            if (!records.empty() && recordValue(records.front(), "success") != "true")
                log.error("UNLOCKED Server FAILED, ignoring");
            return true;
        },
        [&] {
            _authenticated = false;
            return true;
        });
}

void FSWorker::startRefreshLock()
{
    stopRefreshLock();
    _refreshLock = std::make_unique<RefreshLockActivity>(_clientId);
    if (_connector && _refreshLock->prepare(*_connector))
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
