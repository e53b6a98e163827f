/*
 * Turns sync messages into bytes and server answers into typed results. readDelta() and
 * readBegin() both rebuild the message with messageFrom(), take its "DataSync" fields and hand the
 * payload to recordsOf(). Failures leave as exceptions, so a result is marked Done only after
 * everything in it was read.
 */
#include "net/SyncMessages.h"

#include "support/DataSyncStatusSet.h"
#include "support/Exception.h"
#include "support/RawData.h"
#include "support/VariantRow.h"

#include <cstdint>

namespace Nobrel::Sync {

Data::MessagePtr SyncMessages::messageFrom(const std::string& body)
{
    auto message = Data::Message::fromBytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (!message)
        throw Nobrel::Exception("The server's answer is not a sync message");
    return message;
}

std::string SyncMessages::bodyOf(const Data::Message& message)
{
    Data::RawDataPtr bytes = message.flatten();
    if (!bytes)
        throw Nobrel::Exception("The sync message is too large");
    // The length is passed explicitly, so zero bytes inside the message do not cut the string
    // short.
    return std::string(reinterpret_cast<const char*>(bytes->getRawData()), bytes->getTotalBytes());
}

std::vector<FSSyncRecordPtr> SyncMessages::recordsOf(const Data::Message& message)
{
    std::vector<FSSyncRecordPtr> records;
    // No payload means no records, not a malformed answer.
    if (message.getRawDataLen() == 0)
        return records;
    Data::VariantRow payload;
    if (!payload.read(message.getRawData(), message.getRawDataLen()))
        throw Nobrel::Exception("The server's payload is not a record list");
    const Data::VariantRow& row = payload;
    for (std::size_t i = 0; i < row.getNumFields(); ++i)
    {
        auto record = std::make_shared<FSSyncRecord>();
        // Fields are looked up by number, not by position: three fields are read as "0", "1", "2",
        // so the keys must run from zero without gaps.
        record->fromRawData(std::make_shared<Data::RawData>(row[std::to_string(i)].getRawData()));
        records.push_back(record);
    }
    return records;
}

DeltaResult SyncMessages::readDelta(const std::string& body)
{
    DeltaResult result;
    Data::MessagePtr answer = messageFrom(body);
    // Tested before any field is read; reason stays empty.
    if (answer->getMessageName() == "GETDELTAFAIL")
    {
        result.status = CallStatus::Refused;
        return result;
    }
    Data::VariantRow& fields = (*answer)["DataSync"];
    result.localStatus = fields["LocalStatus"].getString();
    result.remoteStatus = fields["RemoteStatus"].getString();
    result.remotePeer = fields["RemotePeer"].getString();
    result.downloadBasePath = fields["DOWNLOADBASEPATH"].getString();
    result.protocolVersion = fields["NOBREL_SYNC_PROTOCOL_VERSION"].getString();
    // Another protocol may well carry a payload this one cannot read.
    if (result.protocolVersion == kSyncProtocolVersion)
    {
        // Built only for the check their construction makes, before any record is read; their
        // values are not used.
        DataSync::DataSyncStatusSet remoteSet(result.remoteStatus);
        DataSync::DataSyncStatusSet localSet(result.localStatus);
        result.records = recordsOf(*answer);
    }
    result.status = CallStatus::Done;
    return result;
}

BeginResult SyncMessages::readBegin(const std::string& body)
{
    BeginResult result;
    Data::MessagePtr answer = messageFrom(body);
    // Unlike readDelta(), this compares no protocol version before reading the payload.
    result.remoteStatus = (*answer)["DataSync"]["RemoteStatus"].getString();
    DataSync::DataSyncStatusSet remoteSet(result.remoteStatus);
    result.stagedRecords = recordsOf(*answer);
    result.status = CallStatus::Done;
    return result;
}

} // namespace Nobrel::Sync
