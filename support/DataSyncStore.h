#pragma once

#include "support/DataSyncRecord.h"
#include "support/DataSyncStatusSet.h"

#include <Poco/UUID.h>

#include <cstdint>
#include <map>
#include <string>

namespace Nobrel::DataSync {

/// One peer's records and status set. Local changes are stamped with the peer's
/// own next version and become dirty until the owner saves them.
/// Not safe for concurrent use: each thread loads its own store.
class DataSyncStore
{
public:
    using RecordMap = std::map<Poco::UUID, DataSyncRecordPtr>;

    DataSyncStore();
    virtual ~DataSyncStore();

    /// Empties the store. An invalid status text leaves the status set empty and
    /// returns false.
    bool init(const std::string& storeName, const std::string& statusSetText, const std::string& peerId);

    /// A record as stored (present, not dirty).
    void insert(const DataSyncRecordPtr& record);

    /// Local changes: stamp (own peer, next version), raise the own status entry,
    /// keep the record and mark it dirty. addNewRecord also sets the created stamp;
    /// updateRecord leaves the record live, deleteRecord deleted.
    void addNewRecord(const DataSyncRecordPtr& record);
    void updateRecord(const DataSyncRecordPtr& record);
    void deleteRecord(const DataSyncRecordPtr& record);

    /// Empty when absent.
    DataSyncRecordPtr getRecord(const Poco::UUID& id) const;
    const RecordMap& getRecords() const;
    /// Dirty records in id order.
    RecordMap getDirtyRecords() const;
    void clearDirtyRecords();

    const DataSyncStatusSet& getSyncStatusSet() const;
    const std::string& getStoreName() const;
    const std::string& getPeerId() const;

    /// Used by DataSyncManager when it commits an applied delta: replaces the
    /// record as received (no new stamp) and marks it dirty.
    void putRemoteRecord(const DataSyncRecordPtr& record);
    void mergeSyncStatusSet(const DataSyncStatusSet& other);
    /// Undoes an accepted record that could not be applied: the record as it
    /// was loaded comes back (or none, when there was none) and is not dirty.
    void revertRecord(const Poco::UUID& id, const DataSyncRecordPtr& original);

private:
    void stamp(const DataSyncRecordPtr& record, bool created);
    std::int64_t nextVersion();

    std::string _storeName;
    std::string _peerId;
    DataSyncStatusSet _status;
    RecordMap _records;
    RecordMap _dirty;
    // Highest own version seen on any record, so that a lost status text can
    // never make the store hand out a version twice.
    std::int64_t _maxOwnVersion = 0;
};

} // namespace Nobrel::DataSync
