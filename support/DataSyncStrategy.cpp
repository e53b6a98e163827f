/*
 * Settles conflicts with a fixed answer, either the remote record or a refusal, without looking at
 * either record.
 */
#include "support/DataSyncStrategy.h"

namespace Nobrel::DataSync {

DataSyncStrategy::~DataSyncStrategy() = default;

RemoteWinsSyncStrategy::~RemoteWinsSyncStrategy() = default;

bool RemoteWinsSyncStrategy::resolveConflict(const DataSyncRecordPtr&, const DataSyncRecordPtr& remote,
                                             DataSyncRecordPtr& winner) const
{
    // Hands back the same pointer, not a copy: applyDeltaRecordSet accepts the record only if
    // winner == incoming.
    winner = remote;
    return true;
}

RefuseConflictSyncStrategy::~RefuseConflictSyncStrategy() = default;

bool RefuseConflictSyncStrategy::resolveConflict(const DataSyncRecordPtr&, const DataSyncRecordPtr&,
                                                 DataSyncRecordPtr& winner) const
{
    winner.reset();
    return false;
}

} // namespace Nobrel::DataSync
