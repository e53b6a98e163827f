/*
 * Holds a record's sync bookkeeping and converts it to a row of named, typed fields and back.
 * toRawData fills a row through saveBase and serialises it; fromRawData parses a row and hands it
 * to loadBase, which checks every field before it changes the record. Derived records can call the
 * same two helpers to put these fields beside their own. The conflict mark lives in memory only:
 * it is not written, and loading clears it.
 */
#include "support/DataSyncRecord.h"

#include "support/DataSyncStatusSet.h"
#include "support/DataSyncStrategy.h"
#include "support/Exception.h"
#include "support/VariantRow.h"

namespace Nobrel::DataSync {

namespace {

// saveBase and loadBase must agree on these names. Renaming one makes rows written earlier fail to
// load, because a missing field throws.
const char* const FIELD_ID = "DSID";
const char* const FIELD_UPDATED_VERSION = "DSUPDVER";
const char* const FIELD_UPDATED_PEER = "DSUPDPEER";
const char* const FIELD_CREATED_VERSION = "DSCRTVER";
const char* const FIELD_CREATED_PEER = "DSCRTPEER";
const char* const FIELD_DELETED = "DSDELETED";

// Presence is tested before the type, and no conversion is tried: a deleted flag held as Int64
// instead of Int is refused.
const Data::VariantField& required(const Data::VariantRow& row, const char* name, Data::VariantField::Type type)
{
    if (!row.hasField(name) || row[name].getType() != type)
        throw Nobrel::Exception(std::string("Record field missing or of the wrong type: ") + name);
    return row[name];
}

} // namespace

DataSyncRecord::DataSyncRecord() = default;

// Leaves version 0 and empty peers. The record must be stamped before it is serialised, since
// loadBase rejects an updated version of 0.
DataSyncRecord::DataSyncRecord(const Poco::UUID& id) : _id(id) {}

// Takes the values as given; the range checks are made in loadBase.
DataSyncRecord::DataSyncRecord(const Poco::UUID& id, std::int64_t updatedVersion, const std::string& updatedPeer,
                               std::int64_t createdVersion, const std::string& createdPeer, std::int32_t deleted)
    : _id(id),
      _updatedVersion(updatedVersion),
      _updatedPeer(updatedPeer),
      _createdVersion(createdVersion),
      _createdPeer(createdPeer),
      _deleted(deleted)
{
}

// Copies the conflict mark too, which is why applyDeltaRecordSet clears it on the clone it stores.
DataSyncRecord::DataSyncRecord(const DataSyncRecord& other) = default;

DataSyncRecord& DataSyncRecord::operator=(const DataSyncRecord& other) = default;

DataSyncRecord::~DataSyncRecord() = default;

std::shared_ptr<DataSyncStrategy> DataSyncRecord::getConflictResolutionStrategy()
{
    return std::make_shared<RemoteWinsSyncStrategy>();
}

void DataSyncRecord::isConflict(bool conflict)
{
    _conflict = conflict;
}

bool DataSyncRecord::isConflict() const
{
    return _conflict;
}

// The row must be filled before getSize is asked, as the buffer is sized from its fields.
Data::RawDataPtr DataSyncRecord::toRawData()
{
    Data::VariantRow row;
    saveBase(row);
    auto data = std::make_shared<Data::RawData>(row.getSize());
    if (!row.write(*data))
        throw Nobrel::Exception("Failed to write record");
    return data;
}

// Parses into a local row, so null or malformed data throws before this record is touched.
void DataSyncRecord::fromRawData(const Data::RawDataPtr& data)
{
    Data::VariantRow row;
    if (!data || !row.read(*data))
        throw Nobrel::Exception("Malformed record data");
    loadBase(row);
}

// Constructs exactly this class. A derived record that does not override it would lose its own
// fields in the copy.
std::shared_ptr<DataSyncRecord> DataSyncRecord::clone() const
{
    return std::make_shared<DataSyncRecord>(*this);
}

const Poco::UUID& DataSyncRecord::getId() const
{
    return _id;
}

std::int64_t DataSyncRecord::getUpdatedVersion() const
{
    return _updatedVersion;
}

const std::string& DataSyncRecord::getUpdatedPeer() const
{
    return _updatedPeer;
}

std::int64_t DataSyncRecord::getCreatedVersion() const
{
    return _createdVersion;
}

const std::string& DataSyncRecord::getCreatedPeer() const
{
    return _createdPeer;
}

std::int32_t DataSyncRecord::getDeleted() const
{
    return _deleted;
}

bool DataSyncRecord::isDeleted() const
{
    return _deleted == 1;
}

void DataSyncRecord::setId(const Poco::UUID& id)
{
    _id = id;
}

void DataSyncRecord::setUpdated(std::int64_t version, const std::string& peer)
{
    _updatedVersion = version;
    _updatedPeer = peer;
}

void DataSyncRecord::setCreated(std::int64_t version, const std::string& peer)
{
    _createdVersion = version;
    _createdPeer = peer;
}

void DataSyncRecord::setDeleted(bool deleted)
{
    _deleted = deleted ? 1 : 0;
}

// Ignores id, creation and content, so it is meaningful only between two records of the same id.
bool DataSyncRecord::sameStamp(const DataSyncRecord& other) const
{
    return _updatedVersion == other._updatedVersion && _updatedPeer == other._updatedPeer;
}

// The C++ type of each member decides the field type: the versions must stay Int64 and the flag
// Int, or loadBase will refuse the row.
void DataSyncRecord::saveBase(Data::VariantRow& row) const
{
    row[FIELD_ID] = Data::VariantField(_id.toString());
    row[FIELD_UPDATED_VERSION] = Data::VariantField(_updatedVersion);
    row[FIELD_UPDATED_PEER] = Data::VariantField(_updatedPeer);
    row[FIELD_CREATED_VERSION] = Data::VariantField(_createdVersion);
    row[FIELD_CREATED_PEER] = Data::VariantField(_createdPeer);
    row[FIELD_DELETED] = Data::VariantField(_deleted);
}

void DataSyncRecord::loadBase(const Data::VariantRow& row)
{
    using Type = Data::VariantField::Type;
    // Everything is read into locals first, so a throw at any check leaves the record as it was.
    Poco::UUID id;
    if (!id.tryParse(required(row, FIELD_ID, Type::String).getString()))
        throw Nobrel::Exception("Record id is not a UUID");
    std::int64_t updatedVersion = required(row, FIELD_UPDATED_VERSION, Type::Int64).getInt64();
    std::string updatedPeer = required(row, FIELD_UPDATED_PEER, Type::String).getString();
    // The creation stamp needs only the right types; version 0 and an empty peer pass.
    // DataSyncStore reads an empty created peer as "not yet created".
    std::int64_t createdVersion = required(row, FIELD_CREATED_VERSION, Type::Int64).getInt64();
    std::string createdPeer = required(row, FIELD_CREATED_PEER, Type::String).getString();
    std::int32_t deleted = required(row, FIELD_DELETED, Type::Int).getInt();
    // A stamp that no status set could ever cover would make a record travel forever.
    if (updatedVersion <= 0 || !DataSyncStatusSet::isValidPeer(updatedPeer))
        throw Nobrel::Exception("Record has no valid change stamp");
    if (deleted != 0 && deleted != 1)
        throw Nobrel::Exception("Record deleted flag out of range");
    _id = id;
    _updatedVersion = updatedVersion;
    _updatedPeer = updatedPeer;
    _createdVersion = createdVersion;
    _createdPeer = createdPeer;
    _deleted = deleted;
    // A reused object must not carry the mark of an earlier conflict into the newly loaded record.
    _conflict = false;
}

} // namespace Nobrel::DataSync
