/*
 * Keeps records by id, plus a second map of those changed since the last clear; both share the
 * same record objects. init must run first, because insert compares stamps with the peer id set
 * there, and stored records should be inserted before the first local change so that new versions
 * start above theirs. Local changes pass through stamp, which also raises the status set. Received
 * records keep their stamps, and their versions enter the status set through mergeSyncStatusSet.
 */
#include "support/DataSyncStore.h"

#include <algorithm>

namespace Nobrel::DataSync {

DataSyncStore::DataSyncStore() = default;

DataSyncStore::~DataSyncStore() = default;

bool DataSyncStore::init(const std::string& storeName, const std::string& statusSetText, const std::string& peerId)
{
    _storeName = storeName;
    _peerId = peerId;
    _records.clear();
    _dirty.clear();
    _maxOwnVersion = 0;
    // parse leaves its target alone on failure, so this reset is what makes a bad text end in an
    // empty set.
    _status = DataSyncStatusSet();
    return DataSyncStatusSet::parse(statusSetText, _status);
}

void DataSyncStore::insert(const DataSyncRecordPtr& record)
{
    if (!record)
        return;
    _records[record->getId()] = record;
    if (record->getUpdatedPeer() == _peerId)
        _maxOwnVersion = std::max(_maxOwnVersion, record->getUpdatedVersion());
    // Another peer may have made the latest change to a record created here, so the creation stamp
    // can hold the only trace of an own version.
    if (record->getCreatedPeer() == _peerId)
        _maxOwnVersion = std::max(_maxOwnVersion, record->getCreatedVersion());
}

std::int64_t DataSyncStore::nextVersion()
{
    // With 5 in the status set and 8 on a stored record, the next version is 9.
    std::int64_t next = std::max(_status.get(_peerId), _maxOwnVersion) + 1;
    _maxOwnVersion = next;
    _status.raise(_peerId, next);
    return next;
}

// Writes the stamp into the caller's own object and keeps that pointer, so later edits to it show
// in the store.
void DataSyncStore::stamp(const DataSyncRecordPtr& record, bool created)
{
    std::int64_t version = nextVersion();
    record->setUpdated(version, _peerId);
    if (created)
        record->setCreated(version, _peerId);
    _records[record->getId()] = record;
    _dirty[record->getId()] = record;
}

void DataSyncStore::addNewRecord(const DataSyncRecordPtr& record)
{
    if (!record)
        return;
    // Looked up before stamp replaces the entry. A tombstone found here comes back to life with
    // its original creation stamp.
    auto existing = getRecord(record->getId());
    record->setDeleted(false);
    if (existing)
    {
        // Same path seen again: a change of the known record, keeping its creation.
        record->setCreated(existing->getCreatedVersion(), existing->getCreatedPeer());
        stamp(record, false);
        return;
    }
    stamp(record, true);
}

void DataSyncStore::updateRecord(const DataSyncRecordPtr& record)
{
    if (!record)
        return;
    record->setDeleted(false);
    // An empty created peer means the record was never stamped as created, so this change also
    // becomes its creation.
    stamp(record, record->getCreatedPeer().empty());
}

// The record stays in the map as a tombstone; erasing it would keep the deletion out of later
// deltas.
void DataSyncStore::deleteRecord(const DataSyncRecordPtr& record)
{
    if (!record)
        return;
    record->setDeleted(true);
    stamp(record, record->getCreatedPeer().empty());
}

DataSyncRecordPtr DataSyncStore::getRecord(const Poco::UUID& id) const
{
    auto it = _records.find(id);
    return it == _records.end() ? DataSyncRecordPtr() : it->second;
}

const DataSyncStore::RecordMap& DataSyncStore::getRecords() const
{
    return _records;
}

// Returns a copy of the map, so a caller can revert or clear while iterating, though the records
// themselves are shared.
DataSyncStore::RecordMap DataSyncStore::getDirtyRecords() const
{
    return _dirty;
}

void DataSyncStore::clearDirtyRecords()
{
    _dirty.clear();
}

const DataSyncStatusSet& DataSyncStore::getSyncStatusSet() const
{
    return _status;
}

const std::string& DataSyncStore::getStoreName() const
{
    return _storeName;
}

const std::string& DataSyncStore::getPeerId() const
{
    return _peerId;
}

void DataSyncStore::putRemoteRecord(const DataSyncRecordPtr& record)
{
    if (!record)
        return;
    // Goes through insert so that an own version coming back from another peer still raises the
    // counter.
    insert(record);
    _dirty[record->getId()] = record;
}

void DataSyncStore::revertRecord(const Poco::UUID& id, const DataSyncRecordPtr& original)
{
    _dirty.erase(id);
    if (original)
        _records[id] = original;
    else
        _records.erase(id);
}

void DataSyncStore::mergeSyncStatusSet(const DataSyncStatusSet& other)
{
    // This can raise the own entry too: if the other side knows our version 12, the next local
    // change gets 13.
    _status.merge(other);
}

} // namespace Nobrel::DataSync
