#pragma once

#include "support/RawData.h"

#include <Poco/UUID.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Nobrel::Data { class VariantRow; }

namespace Nobrel::DataSync {

class DataSyncStrategy;

/// The framework's part of a synchronised record: identity, the version stamp of
/// its creation and of its last change, and the deleted (tombstone) flag.
/// Concrete records add their own fields and serialisation and override clone.
/// Not safe for concurrent use.
class DataSyncRecord
{
public:
    DataSyncRecord();
    explicit DataSyncRecord(const Poco::UUID& id);
    DataSyncRecord(const Poco::UUID& id, std::int64_t updatedVersion, const std::string& updatedPeer,
                   std::int64_t createdVersion, const std::string& createdPeer, std::int32_t deleted);
    DataSyncRecord(const DataSyncRecord& other);
    DataSyncRecord& operator=(const DataSyncRecord& other);
    virtual ~DataSyncRecord();

    /// The strategy this kind of record prefers (remote wins).
    virtual std::shared_ptr<DataSyncStrategy> getConflictResolutionStrategy();
    /// Marks the record as the winner of a conflict (set by applyDeltaRecordSet).
    virtual void isConflict(bool conflict);
    bool isConflict() const;

    virtual Data::RawDataPtr toRawData();
    /// Throws Nobrel::Exception when the bytes are not a valid record.
    virtual void fromRawData(const Data::RawDataPtr& data);

    /// A deep copy of the same dynamic type.
    virtual std::shared_ptr<DataSyncRecord> clone() const;

    const Poco::UUID& getId() const;
    std::int64_t getUpdatedVersion() const;
    const std::string& getUpdatedPeer() const;
    std::int64_t getCreatedVersion() const;
    const std::string& getCreatedPeer() const;
    std::int32_t getDeleted() const;
    bool isDeleted() const;

    void setId(const Poco::UUID& id);
    void setUpdated(std::int64_t version, const std::string& peer);
    void setCreated(std::int64_t version, const std::string& peer);
    void setDeleted(bool deleted);

    /// Same change: equal updated peer and version.
    bool sameStamp(const DataSyncRecord& other) const;

protected:
    /// Base fields as "DSID", "DSUPDVER", "DSUPDPEER", "DSCRTVER", "DSCRTPEER", "DSDELETED".
    void saveBase(Data::VariantRow& row) const;
    /// Throws Nobrel::Exception when a base field is missing or malformed.
    void loadBase(const Data::VariantRow& row);

private:
    Poco::UUID _id;
    std::int64_t _updatedVersion = 0;
    std::string _updatedPeer;
    std::int64_t _createdVersion = 0;
    std::string _createdPeer;
    std::int32_t _deleted = 0;
    bool _conflict = false;
};

using DataSyncRecordPtr = std::shared_ptr<DataSyncRecord>;

} // namespace Nobrel::DataSync
