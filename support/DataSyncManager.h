#pragma once

#include "support/DataSyncRecord.h"
#include "support/DataSyncStatusSet.h"
#include "support/DataSyncStore.h"
#include "support/DataSyncStrategy.h"

#include <string>
#include <vector>

namespace Nobrel::DataSync {

struct DataSyncStatistics
{
    int received = 0;   ///< records in the incoming list
    int accepted = 0;   ///< records taken into the store (left in the list)
    int dropped = 0;    ///< records already held or older than ours
    int conflicts = 0;  ///< accepted records that replaced an unseen local change
};

/// Computes and applies deltas between stores.
///
/// Guarantees: a delta applied twice changes nothing the second time; a failed
/// apply leaves the store exactly as it was; a local change that an incoming
/// record replaces without having seen it is reported as a conflict (the record
/// is flagged with isConflict(true)).
class DataSyncManager
{
public:
    /// Every record of store whose change remote does not cover, tombstones
    /// included, in id order.
    static std::vector<DataSyncRecordPtr> getDeltaRecordSet(const DataSyncStore& store,
                                                            const DataSyncStatusSet& remote);

    /// Merges records sent by senderPeer into store.
    ///
    /// senderStatus is the sender's status set (it must cover every record sent);
    /// receiverStatus is the sender's view of the receiver's status set (kept for
    /// the protocol, not needed by the merge). Per record: unknown -> accepted;
    /// same change -> dropped; the sender had seen ours -> accepted; we had seen
    /// theirs -> dropped; otherwise a conflict the strategy resolves. Records left
    /// in the list are the accepted ones, one per id, each a change to apply;
    /// the store holds copies of them, dirty, and its status set includes the
    /// sender's. False (store and list untouched) on an invalid record, a record
    /// the sender's status does not cover, or a conflict the strategy refuses.
    static bool applyDeltaRecordSet(DataSyncStore& store, const DataSyncStatusSet& senderStatus,
                                    const DataSyncStatusSet& receiverStatus, const std::string& senderPeer,
                                    const DataSyncStrategy& strategy, std::vector<DataSyncRecordPtr>& records,
                                    DataSyncStatistics& statistics);
};

} // namespace Nobrel::DataSync
