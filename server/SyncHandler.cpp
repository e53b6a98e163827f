/*
 * Runs the sync dialogue of one account: a client takes the lock, fetches the records it lacks,
 * asks what it has already staged and, after its uploads, commits its records in one message. A
 * request is tied to an account by its session and then passed to one method by its route. The
 * methods keep no state in the handler: the lock, the store and the staged files are reached
 * through the AccountStore. A refused lock or commit travels as HTTP 200 with a false result, so
 * the body, not the status, tells the outcome.
 */
#include "server/SyncHandler.h"

#include "local/FSSyncRecord.h"
#include "server/XmlAnswer.h"
#include "support/DataSyncManager.h"
#include "support/DataSyncStore.h"
#include "support/Exception.h"
#include "support/Message.h"
#include "support/MessageUtil.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

// Answers:
//   lock         <lock><success>true|false</success><reason>..</reason>
//                <uploadpath>staging/CLIENT</uploadpath><syncversion>2</syncversion></lock>
//                reason: "Locked by FRIENDLY" when another client holds the lock,
//                "badclientname" without a usable name. The upload path is the
//                client's staging folder relative to the account.
//   unlock       <unlock><success>..</success><reason>..</reason></unlock>; success
//                also when nobody held the lock.
//   refreshlock  <lock><success>..</success><reason>notlocked|..</reason></lock>; a
//                lapsed lock is not granted again by a refresh.
//   getsyncdelta message ("sync", "GETSYNCDELTA"), row "DataSync": "LocalStatus" and
//                "RemoteStatus" = the server's status text, "RemotePeer" "SYNCSERVER",
//                "DOWNLOADBASEPATH" "files", "NOBREL_SYNC_PROTOCOL_VERSION" "2";
//                payload: the records the client's status does not cover. A status
//                text that does not parse: message ("sync", "GETDELTAFAIL").
//   begintransaction  message ("sync", "BEGINTRANSACTION"), "DataSync" "RemoteStatus"
//                (and "LocalStatus") = the server's status text; payload: one record
//                per file staged for this client (full path and staged size), the
//                only files a skip or an upload resume can build on.
//   endtransaction    <command><result>true|false</result><message>..</message></command>
//                messages: "exceededsyncsize", "missingcontent", "conflict", "locked",
//                "badpath", "badrecord", "duplicatepath", "badrequest", "servererror".
// A body that is not a sync message answers 400.

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

const char* const DOWNLOAD_BASE = "files";

std::string lockAnswer(const char* record, bool success, const std::string& reason,
                       const XmlAnswer::Fields& extra = {})
{
    XmlAnswer::Fields fields{{"success", success ? "true" : "false"}, {"reason", reason}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return XmlAnswer().add(record, fields).str();
}

/// The payload row of a record list: fields "0", "1", ... each one record.
Data::RawDataPtr recordPayload(const std::vector<DataSync::DataSyncRecordPtr>& records)
{
    // Fields are named by position, so three records become "0", "1" and "2"; endTransaction reads
    // the same layout back from a client. An empty list gives a row with no fields.
    Data::VariantRow row;
    for (std::size_t i = 0; i < records.size(); ++i)
        row[std::to_string(i)] = Data::VariantField(*records[i]->toRawData());
    auto raw = std::make_shared<Data::RawData>(row.getSize());
    // The buffer was allocated from getSize, so a failed write means the two disagree; throwing
    // keeps an incomplete payload from being sent.
    if (!row.write(*raw))
        throw Nobrel::Exception("payload row does not fit its size");
    return raw;
}

void sendMessage(Poco::Net::HTTPServerResponse& response, const Data::Message& message)
{
    // The message is flattened first because its length has to be in the headers, which send()
    // writes before it returns the body stream.
    Data::RawDataPtr bytes = message.flatten();
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("application/octet-stream");
    response.setContentLength64(static_cast<Poco::Int64>(bytes->getTotalBytes()));
    response.send().write(reinterpret_cast<const char*>(bytes->getRawData()),
                          static_cast<std::streamsize>(bytes->getTotalBytes()));
}

// Returns empty text for a missing row or field, which callers cannot tell from a field that is
// present but empty. Both are tested before the indexing, so the lookup works on entries that
// exist.
std::string rowText(Data::Message& message, const std::string& field)
{
    if (!message.hasRow("DataSync") || !message["DataSync"].hasField(field))
        return {};
    return message["DataSync"][field].getString();
}

} // namespace

SyncHandler::SyncHandler(ServerContext& context, std::string route) : HandlerBase(context, std::move(route))
{
}

SyncHandler::~SyncHandler() = default;

// The last branch takes every route not named above it, endtransaction among them, so a new route
// needs its own test before that branch.
void SyncHandler::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    AccountStore* account = requireSession(request, response);
    if (!account)
        return;
    if (_route == "/app/sync/lock")
        lock(*account, response);
    else if (_route == "/app/sync/unlock")
        unlock(*account, response);
    else if (_route == "/app/sync/refreshlock")
        refreshLock(*account, response);
    else if (_route == "/app/sync/getsyncdelta")
        getSyncDelta(*account, request, response);
    else if (_route == "/app/sync/begintransaction")
        beginTransaction(*account, response);
    else
        endTransaction(*account, request, response);
}

void SyncHandler::lock(AccountStore& account, Poco::Net::HTTPServerResponse& response)
{
    std::string clientId = query("name");
    // An unusable name yields an empty folder. It is tested before acquire, so such a request
    // leaves the lock as it was.
    std::string uploadPath = AccountStore::stagingFolder(clientId);
    if (uploadPath.empty())
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, lockAnswer("lock", false, "badclientname"));
        return;
    }
    std::string holder;
    // The holder text is set only on refusal: if a client with the friendly name Desk has the
    // lock, another client reads "Locked by Desk". The same client asking again succeeds and
    // renews its time.
    if (!account.syncLock().acquire(clientId, query("friendly"), holder))
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, lockAnswer("lock", false, "Locked by " + holder));
        return;
    }
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK,
            lockAnswer("lock", true, "", {{"uploadpath", uploadPath}, {"syncversion", _context.faults().syncVersion}}));
}

void SyncHandler::unlock(AccountStore& account, Poco::Net::HTTPServerResponse& response)
{
    std::string holder;
    bool released = account.syncLock().release(query("name"), holder);
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK,
            lockAnswer("unlock", released, released ? "" : "Locked by " + holder));
}

void SyncHandler::refreshLock(AccountStore& account, Poco::Net::HTTPServerResponse& response)
{
    bool renewed = account.syncLock().refresh(query("name"));
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, lockAnswer("lock", renewed, renewed ? "" : "notlocked"));
}

void SyncHandler::getSyncDelta(AccountStore& account, Poco::Net::HTTPServerRequest& request,
                               Poco::Net::HTTPServerResponse& response)
{
    std::string body;
    if (!readBody(request, response, MAX_MESSAGE_BYTES, body))
        return;
    auto message = Data::Message::fromBytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (!message)
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("false", "badrequest"));
        return;
    }
    DataSync::DataSyncStatusSet clientStatus;
    // The tests run left to right, so the row is indexed only once it is known to exist. A missing
    // field, like a text that does not parse, leads to the GETDELTAFAIL message.
    bool statusOk = message->hasRow("DataSync") && message->operator[]("DataSync").hasField("RemoteStatus") &&
                    DataSync::DataSyncStatusSet::parse(rowText(*message, "RemoteStatus"), clientStatus);
    DataSync::DataSyncStore store;
    // The store is loaded last, so a bad status costs no read of it. All three failures give the
    // same message with HTTP 200, unlike an unreadable body, which gives 400 above.
    if (!statusOk || _context.faults().deltaFail || !account.loadStore(store))
    {
        auto fail = Util::MessageUtil::createNewMessage("sync", "GETDELTAFAIL");
        sendMessage(response, *fail);
        return;
    }
    auto delta = DataSync::DataSyncManager::getDeltaRecordSet(store, clientStatus);
    // The delta and the status text come from the same loaded store, so the status describes the
    // very state the records were picked from.
    std::string status = store.getSyncStatusSet().toString();
    auto answer = Util::MessageUtil::createNewMessage("sync", "GETSYNCDELTA");
    Data::VariantRow& row = (*answer)["DataSync"];
    row["LocalStatus"] = Data::VariantField(status);
    row["RemoteStatus"] = Data::VariantField(status);
    row["RemotePeer"] = Data::VariantField(AccountStore::PEER);
    row["DOWNLOADBASEPATH"] = Data::VariantField(DOWNLOAD_BASE);
    row["NOBREL_SYNC_PROTOCOL_VERSION"] = Data::VariantField(_context.faults().syncVersion);
    answer->setRawData(recordPayload(delta));
    sendMessage(response, *answer);
}

void SyncHandler::beginTransaction(AccountStore& account, Poco::Net::HTTPServerResponse& response)
{
    DataSync::DataSyncStore store;
    if (!account.loadStore(store))
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, XmlAnswer::command("false", "servererror"));
        return;
    }
    std::vector<DataSync::DataSyncRecordPtr> staged;
    for (const auto& record : account.stagedRecords(query("name")))
        staged.push_back(record);
    std::string status = store.getSyncStatusSet().toString();
    auto answer = Util::MessageUtil::createNewMessage("sync", "BEGINTRANSACTION");
    Data::VariantRow& row = (*answer)["DataSync"];
    row["RemoteStatus"] = Data::VariantField(status);
    row["LocalStatus"] = Data::VariantField(status);
    row["RemotePeer"] = Data::VariantField(AccountStore::PEER);
    answer->setRawData(recordPayload(staged));
    sendMessage(response, *answer);
}

void SyncHandler::endTransaction(AccountStore& account, Poco::Net::HTTPServerRequest& request,
                                 Poco::Net::HTTPServerResponse& response)
{
    std::string body;
    if (!readBody(request, response, MAX_MESSAGE_BYTES, body))
        return;
    // Logs and sends the refusal but does not leave the method, so each call must be followed by a
    // return, or a second answer would be sent.
    auto refuse = [&](const std::string& message) {
        logger().information("Account " + account.config().name + ": transaction of " + query("name") +
                             " refused: " + message);
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("false", message));
    };
    auto message = Data::Message::fromBytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (!message)
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("false", "badrequest"));
        return;
    }
    // A configured refusal comes after the body is parsed and before the lock or the commit is
    // reached, so the account stays unchanged.
    if (!_context.faults().refuseTransactions.empty())
    {
        refuse(_context.faults().refuseTransactions);
        return;
    }
    // The client is named by the message itself; a name in the query is optional but must then
    // agree. The message's RemoteStatus is read as the sender's status and its LocalStatus as the
    // receiver's, so swapping them would exchange the two sides in commit.
    std::string clientId = rowText(*message, "RemotePeer");
    DataSync::DataSyncStatusSet senderStatus;
    DataSync::DataSyncStatusSet receiverStatus;
    if (clientId.empty() || (hasQuery("name") && query("name") != clientId) ||
        !DataSync::DataSyncStatusSet::parse(rowText(*message, "RemoteStatus"), senderStatus) ||
        !DataSync::DataSyncStatusSet::parse(rowText(*message, "LocalStatus"), receiverStatus))
    {
        refuse("badrequest");
        return;
    }
    std::string holder;
    // This is false when nobody has a live lock, so a client whose own lock lapsed during a long
    // upload can still commit unless another client has taken it since.
    if (account.syncLock().heldByOther(clientId, holder))
    {
        refuse("locked");
        return;
    }

    std::vector<DataSync::DataSyncRecordPtr> records;
    // A message without payload skips the parsing and commits an empty record list.
    if (message->getRawDataLen() > 0)
    {
        Data::VariantRow payload;
        if (!payload.read(message->getRawData(), message->getRawDataLen()))
        {
            refuse("badrecord");
            return;
        }
        for (std::size_t i = 0; i < payload.getNumFields(); ++i)
        {
            std::string name = std::to_string(i);
            // With n fields, each index from 0 to n-1 has to be present, which rules out gaps and
            // foreign names: fields "0", "1" and "3" are refused at i = 2. The records are
            // collected in index order.
            if (!payload.hasField(name) || payload[name].getType() != Data::VariantField::Type::Raw)
            {
                refuse("badrecord");
                return;
            }
            auto record = std::make_shared<Sync::FSSyncRecord>();
            // A record that cannot be decoded ends the whole transaction. Commit runs after the
            // loop, so one bad record at the end means none of the earlier ones is applied.
            try
            {
                record->fromRawData(std::make_shared<Data::RawData>(payload[name].getRawData()));
            }
            catch (const Nobrel::Exception&)
            {
                refuse("badrecord");
                return;
            }
            records.push_back(record);
        }
    }
    AccountStore::CommitResult result = account.commit(clientId, senderStatus, receiverStatus, records);
    if (!result.ok)
    {
        refuse(result.message);
        return;
    }
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("true", ""));
}

} // namespace Nobrel::Server
