#include "net/HttpSyncServer.h"

#include "net/NobrelConnector.h"
#include "net/NobrelXmlParser.h"
#include "net/QueryEncoding.h"
#include "net/StepGuard.h"
#include "net/SyncMessages.h"
#include "net/SyncRequest.h"
#include "support/MessageUtil.h"
#include "support/Timing.h"
#include "support/VariantRow.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>

#include <sstream>
#include <stdexcept>

namespace Nobrel::Sync {

namespace {

// The worker's steps logged these exchanges under their own names, and the
// log readers know them by those.
const char* const LOCK = "Nobrel::Sync::FSWorker::doLock";
const char* const UNLOCK = "Nobrel::Sync::FSWorker::doUnlock";
const char* const GET_DELTA = "Nobrel::Sync::FSWorker::doGetSyncDelta";
const char* const BEGIN = "Nobrel::Sync::FSWorker::doBeginTransaction";
const char* const END_TRANSACTION = "Nobrel::Sync::FSWorker::doEndTransaction";
const char* const GET_CHECKSUM = "Nobrel::Sync::FSWorker::getCheckSum";
const char* const DOWNLOAD_FILES = "Nobrel::Sync::FSWorker::doDownloadFiles";
const char* const SEND = "Nobrel::Sync::FSWorker::doSendFiles";
const char* const SKIP = "Nobrel::Sync::FSWorker::doSkipUpload";
const char* const REFRESH = "Nobrel::Sync::RefreshLockActivity::doRefreshLock";
const char* const FORM = "application/x-www-form-urlencoded";

Poco::Logger& syncLog()
{
    return Poco::Logger::get("Sync");
}

/// Runs body on a fresh result; an exception that escapes it is logged (see
/// guardStep) and gives a broken exchange with the login gone.
template <class Result, class Body>
Result exchange(const char* step, const StepErrorTexts& texts, Body&& body)
{
    Result result;
    guardStep(
        step, texts,
        [&] {
            body(result);
            return true;
        },
        [&] {
            result = Result();
            result.status = CallStatus::Broken;
            result.loginGone = true;
            return false;
        });
    return result;
}

/// False, logged and with the login gone, when the answer's status is not 200
/// or its announced length is above its limit.
bool usable(const SyncRequest& call, const char* step, CallResult& result)
{
    if (call.response().getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
    {
        syncLog().error(std::string(step) + " Bad HTTP Status, Timeout? ");
        result.status = CallStatus::Failed;
        result.loginGone = true;
        return false;
    }
    if (call.tooLarge())
    {
        syncLog().error(std::string(step) + " Bad response Get Content Length ");
        result.status = CallStatus::Failed;
        result.loginGone = true;
        return false;
    }
    return true;
}

/// The answer's recordName records.
RecordList xmlRecords(SyncRequest& call, const std::string& recordName)
{
    std::istringstream body(call.readBody());
    return NobrelXmlParser::parseNobrelXML(recordName, body);
}

/// "true" or "1" in the "result" of a command answer.
bool commandSucceeded(const RecordMap& answer)
{
    const std::string result = recordValue(answer, "result");
    return result == "true" || result == "1";
}

/// The refresh request and its session, built once while the worker holds
/// the lock; used from the refresher's thread only.
class HttpLockRefresher : public LockRefresher
{
public:
    HttpLockRefresher() : _request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_0) {}

    bool prepare(const NobrelConnector& connector, const std::string& clientId)
    {
        if (!connector.addSessionCookies(_request))
            return false;
        _session = NobrelConnector::createSession(connector.getBaseUrl());
        _session->setTimeout(Poco::Timespan(Timing::current().refreshTimeoutSec, 0));
        _request.setURI("/app/sync/refreshlock?&name=" + encodeQueryValue(clientId));
        return true;
    }

    CallResult refresh() override
    {
        CallResult result;
        guardStep(
            REFRESH, kSpacedErrors,
            [&] {
                // The same request each time, with the cookies of the time it
                // was built; the status is not looked at, the record is.
                _session->sendRequest(_request);
                Poco::Net::HTTPResponse response;
                std::istream& body = _session->receiveResponse(response);
                RecordList records = NobrelXmlParser::parseNobrelXML("lock", body);
                if (records.empty())
                    result.status = CallStatus::Failed;
                else if (recordValue(records.front(), "success") == "true")
                    result.status = CallStatus::Done;
                else
                {
                    result.status = CallStatus::Refused;
                    result.reason = recordValue(records.front(), "reason");
                }
                return true;
            },
            [&] {
                result.status = CallStatus::Broken;
                return false;
            });
        return result;
    }

private:
    Poco::Net::HTTPRequest _request;
    std::unique_ptr<Poco::Net::HTTPClientSession> _session;
};

} // namespace

HttpSyncServer::HttpSyncServer(std::shared_ptr<NobrelConnector> connector, const std::string& clientId,
                               const std::string& friendlyName, const std::string& serverOs)
    : _connector(std::move(connector)), _clientId(clientId), _friendlyName(friendlyName), _serverOs(serverOs)
{
}

HttpSyncServer::~HttpSyncServer() = default;

std::string HttpSyncServer::identity() const
{
    return "?friendly=" + encodeQueryValue(_friendlyName) + "&name=" + encodeQueryValue(_clientId);
}

std::string HttpSyncServer::serverPath(const std::string& recordPath) const
{
    return toServerPathStyle(recordPath, _serverOs);
}

LoginState HttpSyncServer::loginState() const
{
    return LoginState{_connector->isLoggedIn(), _connector->hasLoginFailed()};
}

LoginState HttpSyncServer::login()
{
    _connector->Authenticate(false);
    return loginState();
}

LockResult HttpSyncServer::lock()
{
    return exchange<LockResult>(LOCK, kSpacedErrors, [&](LockResult& result) {
        SyncRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
        if (!_connector->addSessionCookies(call.request()))
            return;
        call.request().setURI("/app/sync/lock" + identity());
        call.send();
        if (!usable(call, LOCK, result))
            return;
        RecordList records = xmlRecords(call, "lock");
        if (records.empty())
        {
            result.loginGone = true;
            return;
        }
        const RecordMap& answer = records.front();
        if (recordValue(answer, "success") != "true")
        {
            result.status = CallStatus::Refused;
            result.reason = recordValue(answer, "reason");
            return;
        }
        result.status = CallStatus::Done;
        result.uploadPath = recordValue(answer, "uploadpath");
        result.protocolVersion = recordValue(answer, "syncversion");
    });
}

CallResult HttpSyncServer::unlock()
{
    return exchange<CallResult>(UNLOCK, kSpacedErrors, [&](CallResult& result) {
        SyncRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
        if (!_connector->addSessionCookies(call.request()))
        {
            syncLog().error(std::string(UNLOCK) + "ERROR Preparing HTTP");
            return;
        }
        call.request().setURI("/app/sync/unlock" + identity());
        call.send();
        if (!usable(call, UNLOCK, result))
            return;
        RecordList records = xmlRecords(call, "unlock");
        result.status = !records.empty() && recordValue(records.front(), "success") != "true" ? CallStatus::Refused
                                                                                                : CallStatus::Done;
    });
}

std::unique_ptr<LockRefresher> HttpSyncServer::lockRefresher()
{
    auto refresher = std::make_unique<HttpLockRefresher>();
    if (!refresher->prepare(*_connector, _clientId))
        return nullptr;
    return refresher;
}

DeltaResult HttpSyncServer::delta(const std::string& statusSet)
{
    return exchange<DeltaResult>(GET_DELTA, kDeltaErrors, [&](DeltaResult& result) {
        SyncRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
        if (!_connector->addSessionCookies(call.request()))
        {
            syncLog().error(std::string(GET_DELTA) + " ERROR Preparing HTTP");
            return;
        }
        call.request().setMethod(Poco::Net::HTTPRequest::HTTP_POST);
        call.request().setURI("/app/sync/getsyncdelta" + identity());

        Data::MessagePtr message = Util::MessageUtil::createNewMessage("sync", "GETSYNCDELTA");
        if (!message)
        {
            syncLog().error("Null Message from createNewMessage");
            return;
        }
        (*message)["DataSync"]["RemoteStatus"] = Data::VariantField(statusSet);
        call.send(SyncMessages::bodyOf(*message), FORM);
        if (!usable(call, GET_DELTA, result))
            return;
        result = SyncMessages::readDelta(call.readBody());
    });
}

BeginResult HttpSyncServer::beginTransaction()
{
    return exchange<BeginResult>(BEGIN, kSpacedErrors, [&](BeginResult& result) {
        SyncRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
        if (!_connector->addSessionCookies(call.request()))
        {
            syncLog().error(std::string(BEGIN) + "ERROR Preparing HTTP");
            return;
        }
        call.request().setURI("/app/sync/begintransaction" + identity());
        call.send();
        if (!usable(call, BEGIN, result))
            return;
        result = SyncMessages::readBegin(call.readBody());
    });
}

CallResult HttpSyncServer::endTransaction(const EndTransactionRequest& request)
{
    return exchange<CallResult>(END_TRANSACTION, kPlainErrors, [&](CallResult& result) {
        SyncRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
        if (!_connector->addSessionCookies(call.request()))
        {
            syncLog().error(std::string(END_TRANSACTION) + "ERROR Preparing HTTP");
            return;
        }
        call.request().setMethod(Poco::Net::HTTPRequest::HTTP_POST);
        call.request().setURI("/app/sync/endtransaction" + identity());

        Data::VariantRow payload;
        for (std::size_t i = 0; i < request.records.size(); ++i)
            payload[std::to_string(i)] = Data::VariantField(*request.records[i]->toRawData());
        Data::MessagePtr message = Util::MessageUtil::createNewMessage("sync", "ENDTRANSACTION");
        if (!message)
        {
            syncLog().error("Null Message from createNewMessage");
            return;
        }
        auto bytes = std::make_shared<Data::RawData>(payload.getSize());
        if (!payload.write(*bytes))
        {
            syncLog().error("Failed to Write Data into RawData");
            return;
        }
        message->setRawData(bytes);
        Data::VariantRow& fields = (*message)["DataSync"];
        fields["Operation"] = Data::VariantField(std::string("DeltaList"));
        fields["StoreName"] = Data::VariantField(request.storeName);
        fields["RemoteStatus"] = Data::VariantField(request.claimedStatus);
        fields["LocalStatus"] = Data::VariantField(request.serverStatus);
        fields["RemotePeer"] = Data::VariantField(_clientId);
        fields["LocalPeer"] = Data::VariantField(std::string("SYNCSERVER"));

        call.send(SyncMessages::bodyOf(*message), FORM);
        if (!usable(call, END_TRANSACTION, result))
            return;
        RecordList records = xmlRecords(call, "command");
        if (records.empty())
            return;
        if (commandSucceeded(records.front()))
        {
            result.status = CallStatus::Done;
            return;
        }
        result.status = CallStatus::Refused;
        result.reason = recordValue(records.front(), "message");
    });
}

ChecksumResult HttpSyncServer::checksum(const ServerFile& file, std::int64_t length)
{
    return exchange<ChecksumResult>(GET_CHECKSUM, kPlainErrors, [&](ChecksumResult& result) {
        SyncRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
        if (!_connector->addSessionCookies(call.request()))
        {
            syncLog().error(std::string(GET_CHECKSUM) + "ERROR Preparing HTTP");
            return;
        }
        const std::string path = serverPath(file.committed ? file.basePath + "\\" + file.path : file.path);
        call.request().setURI("/app/sync/getchecksum?friendly=" + encodeQueryValue(_friendlyName) +
                              (file.committed ? "&download=1" : "&download=0") + "&fullpath=" +
                              encodeQueryValue(path) + "&name=" + encodeQueryValue(_clientId) +
                              "&start=0&length=" + std::to_string(length));
        call.send();
        if (!usable(call, GET_CHECKSUM, result))
            return;
        RecordList records = xmlRecords(call, "command");
        if (records.empty())
            return;
        if (!commandSucceeded(records.front()))
        {
            result.status = CallStatus::Refused;
            return;
        }
        const std::string message = recordValue(records.front(), "message");
        syncLog().trace("GetRemote Checksum: " + message);
        result.status = CallStatus::Done;
        result.checksum = message;
    });
}

CallResult HttpSyncServer::download(const ServerFile& file, const std::string& fileName, const std::string& localFile,
                                    std::int64_t rangeStart, std::int64_t maxSize)
{
    return exchange<CallResult>(DOWNLOAD_FILES, kDeltaErrors, [&](CallResult& result) {
        const std::string remotePath = serverPath(file.basePath + "\\" + file.path);
        result.status = _connector->downloadFile(remotePath, fileName, localFile, "sync", rangeStart, -1, maxSize)
                            ? CallStatus::Done
                            : CallStatus::Failed;
    });
}

UploadResult HttpSyncServer::upload(const std::string& uploadPath, const std::string& recordFolder,
                                    const std::string& localFile, std::int64_t offset)
{
    return exchange<UploadResult>(SEND, kPlainErrors, [&](UploadResult& result) {
        const std::string remoteFolder = serverPath(uploadPath + "\\" + recordFolder);
        bool sent = false;
        try
        {
            sent = _connector->uploadFile(remoteFolder, localFile, "sync", offset);
        }
        catch (const Poco::Exception& e)
        {
            // A broken connection while the file went: that file waits.
            syncLog().error(std::string(SEND) + " Poco Exception caught : " + e.displayText());
            result.status = CallStatus::Broken;
            return;
        }
        catch (const std::runtime_error& e)
        {
            // The file could not be read from its offset on.
            syncLog().error(std::string(SEND) + " Exception caught : " + e.what());
            result.status = CallStatus::Broken;
            result.unreadable = true;
            return;
        }
        if (sent)
        {
            result.status = CallStatus::Done;
            return;
        }
        result.status = CallStatus::Failed;
        result.quotaExceeded = _connector->getLastUploadFailure().find("exceededsyncsize") != std::string::npos;
    });
}

CallResult HttpSyncServer::skipUpload(const std::string& path, std::int64_t size)
{
    return exchange<CallResult>(SKIP, kPlainErrors, [&](CallResult& result) {
        SyncRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
        if (!_connector->addSessionCookies(call.request()))
        {
            syncLog().error(std::string(SKIP) + "ERROR Preparing HTTP");
            return;
        }
        call.request().setURI("/app/sync/skipupload" + identity() + "&fullpath=" +
                              encodeQueryValue(serverPath(path)) + "&size=" + std::to_string(size));
        call.send();
        if (!usable(call, SKIP, result))
            return;
        RecordList records = xmlRecords(call, "command");
        result.status = !records.empty() && commandSucceeded(records.front()) ? CallStatus::Done : CallStatus::Refused;
    });
}

} // namespace Nobrel::Sync
