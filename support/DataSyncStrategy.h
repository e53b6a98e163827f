#pragma once

#include "support/DataSyncRecord.h"

namespace Nobrel::DataSync {

/// Picks the winner of a conflict: two changes of one record that neither side
/// had seen. Returning false means the conflict cannot be resolved, which makes
/// applyDeltaRecordSet fail and leave the store untouched.
class DataSyncStrategy
{
public:
    virtual ~DataSyncStrategy();
    virtual bool resolveConflict(const DataSyncRecordPtr& local, const DataSyncRecordPtr& remote,
                                 DataSyncRecordPtr& winner) const = 0;
};

/// The remote record wins.
class RemoteWinsSyncStrategy : public DataSyncStrategy
{
public:
    ~RemoteWinsSyncStrategy() override;
    bool resolveConflict(const DataSyncRecordPtr& local, const DataSyncRecordPtr& remote,
                         DataSyncRecordPtr& winner) const override;
};

/// Refuses every conflict (the server uses it so that a client that raced past
/// the lock gets its transaction refused instead of overwriting unseen changes).
class RefuseConflictSyncStrategy : public DataSyncStrategy
{
public:
    ~RefuseConflictSyncStrategy() override;
    bool resolveConflict(const DataSyncRecordPtr& local, const DataSyncRecordPtr& remote,
                         DataSyncRecordPtr& winner) const override;
};

} // namespace Nobrel::DataSync
