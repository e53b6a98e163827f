#pragma once

#include "local/FSSyncRecord.h"
#include "net/SyncServer.h"
#include "support/Message.h"

#include <string>
#include <vector>

namespace Nobrel::Sync {

/// The sync messages of the delta and the transactions: the bytes sent, and
/// the answers read into what the engine uses. Every read throws
/// Nobrel::Exception on bytes that are not what the protocol says.
class SyncMessages
{
public:
    /// A message rebuilt from an answer's bytes.
    static Data::MessagePtr messageFrom(const std::string& body);
    /// The bytes of a message.
    static std::string bodyOf(const Data::Message& message);
    /// The records of a payload row "0", "1", ... in field order.
    static std::vector<FSSyncRecordPtr> recordsOf(const Data::Message& message);

    /// A delta answer: status Refused for GETDELTAFAIL, else Done with its
    /// fields; the status sets are checked and the records read only when the
    /// protocol version is this client's.
    static DeltaResult readDelta(const std::string& body);
    /// A begin transaction answer (status Done).
    static BeginResult readBegin(const std::string& body);
};

} // namespace Nobrel::Sync
