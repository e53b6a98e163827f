#pragma once

#include "local/SyncProblem.h"
#include "support/DataSyncRecord.h"

#include <Poco/UUID.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Nobrel::Sync {

class FSSyncRecord;
struct SyncContext;

/// Items set aside: a change that cannot be applied, downloaded, read or sent
/// is kept out of the cycle, told once, and tried again later, while the rest
/// of the sync goes on. Nothing set aside is recorded as done. This object
/// holds what the database says of them as a cycle begins, for the steps to
/// ask, and records what the steps set aside.
///
/// Threading: the cycle's thread only.
class SyncProblems
{
public:
    explicit SyncProblems(SyncContext& context);

    /// Reads the items set aside before a cycle uses them.
    void load();
    /// The server changes still waiting to be applied (after a retry cleared some).
    void loadWaitingReceive();
    /// Records the items a step set aside: one "Error" entry each and one
    /// notification for those not known yet; each is tried again after a delay
    /// that grows with its attempts.
    void note(std::vector<SyncProblem> problems);
    /// A local change kept back that no longer waits to be sent (a server
    /// change replaced it, or it went in a later cycle) is no longer a problem.
    /// sendList: the local changes the server does not have.
    void clearSettledSend(const std::vector<DataSync::DataSyncRecordPtr>& sendList);
    /// Records the local changes a send kept back (aside: by record, why;
    /// newStamps: the stamps they were given anew).
    void noteSend(const std::vector<DataSync::DataSyncRecordPtr>& sendList,
                  const std::map<Poco::UUID, std::string>& aside, const std::map<Poco::UUID, std::string>& newStamps);
    /// Whether a record is kept out of this cycle's send: a change of it from
    /// the server waits to be applied first, or this very version failed and
    /// waits for its retry.
    bool sendHeldBack(DataSync::DataSyncRecord& record) const;
    /// A live local file whose path a waiting server change needs as a folder.
    bool standsInAWaitingFolder(DataSync::DataSyncRecord& record) const;
    /// Whether a send problem of the record was known as the cycle began.
    bool knownSendProblem(const Poco::UUID& id) const { return _knownSendProblems.count(id) > 0; }

    /// When an item set aside after attempts tries is tried again.
    static std::int64_t nextRetryAfter(int attempts);
    /// A record's stamp as text ("peer:version"; empty for none).
    static std::string stampOf(const DataSync::DataSyncRecordPtr& record);
    /// A record in a text form kept with a problem, and back (null when not one).
    static std::string encodeRecord(FSSyncRecord& record);
    static std::shared_ptr<FSSyncRecord> decodeRecord(const std::string& text);

private:
    SyncContext& _context;
    /// The items set aside as the cycle began: records with a server change
    /// waiting, and local changes not due for a retry yet.
    std::set<Poco::UUID> _waitingReceive;
    /// Their paths ("\\" form): a local file standing where their folder goes is
    /// held back too (the server would refuse a file with children).
    std::vector<std::string> _waitingReceivePaths;
    /// Local changes whose version failed and is not due yet: id → its stamp.
    std::map<Poco::UUID, std::string> _sendNotDue;
    std::set<Poco::UUID> _knownSendProblems;
};

} // namespace Nobrel::Sync
