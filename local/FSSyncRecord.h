#pragma once

#include "support/DataSyncRecord.h"
#include "support/RawData.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Nobrel::Platform { class FileSystem; }

namespace Nobrel::Data { class VariantRow; }

namespace Nobrel::Sync {

/// One file or folder of the sync folder. Paths are relative to the sync folder,
/// "\" between components in memory, "/" when serialised or stored.
/// Modified times count 100 ns units since 1582-10-15 00:00:00 UTC.
class FSSyncRecord : public DataSync::DataSyncRecord
{
public:
    /// 100 ns units from 1582-10-15 to 1970-01-01.
    static constexpr std::int64_t EPOCH_OFFSET = 122192928000000000LL;
    static constexpr std::int64_t ONE_SECOND = 10000000LL;

    FSSyncRecord();
    FSSyncRecord(const Poco::UUID& id, std::int32_t type, const std::string& name, const std::string& parent,
                 const std::string& fullPath, std::int64_t size, std::int64_t modified, const std::string& attribs,
                 const std::string& flags, const std::string& friendly);
    FSSyncRecord(const DataSync::DataSyncRecord& base, std::int32_t type, const std::string& name,
                 const std::string& parent, const std::string& fullPath, std::int64_t size, std::int64_t modified,
                 const std::string& attribs, const std::string& flags, const std::string& friendly);
    FSSyncRecord(const FSSyncRecord& other);
    FSSyncRecord& operator=(const FSSyncRecord& other);
    ~FSSyncRecord() override;

    Data::RawDataPtr toRawData() override;
    /// Throws Nobrel::Exception when the bytes are not a valid record.
    void fromRawData(const Data::RawDataPtr& data) override;
    std::shared_ptr<DataSync::DataSyncRecord> clone() const override;

    virtual std::int32_t getType();
    virtual void setType(std::int32_t type);
    virtual const std::string& getName();
    virtual void setName(const std::string& name);
    virtual const std::string& getParent();
    virtual void setParent(const std::string& parent);
    virtual const std::string& getFullPath();
    virtual void setFullPath(const std::string& fullPath);
    virtual std::int64_t getSize();
    virtual void setSize(std::int64_t size);
    virtual std::int64_t getModified();
    virtual void setModified(std::int64_t modified);
    virtual const std::string& getAttribs();
    virtual void setAttribs(const std::string& attribs);
    virtual const std::string& getFlags();
    virtual void setFlags(const std::string& flags);
    virtual const std::string& getFriendly();
    virtual void setFriendly(const std::string& friendly);

    /// Writes the nine file-system fields, then the base fields.
    void save(Data::VariantRow& row);
    /// Reads the base fields, then the nine file-system fields.
    void load(const Data::VariantRow& row);

private:
    std::int32_t _type = -1;
    std::string _name;
    std::string _parent;
    std::string _fullPath;
    std::int64_t _size = 0;
    std::int64_t _modified = 0;
    std::string _attribs;
    std::string _flags;
    std::string _friendly;
};

using FSSyncRecordPtr = std::shared_ptr<FSSyncRecord>;

/// The record behind a framework pointer, or null when it is not a file-system record.
FSSyncRecordPtr asFSSyncRecord(const DataSync::DataSyncRecordPtr& record);

/// "x," when the file is executable, else empty.
std::string attribsFromFile(const std::string& path);
std::string attribsFromFile(const std::string& path, Platform::FileSystem& fileSystem);
/// Marks the file executable for every token exactly "x"; failures are ignored.
void applyAttribs(const std::string& attribs, const std::string& path);
void applyAttribs(const std::string& attribs, const std::string& path, Platform::FileSystem& fileSystem);

/// Values less than one second apart, either way.
bool timesMatch(std::int64_t recordModified, std::int64_t fileModified);

/// Microseconds since 1970 to the record's time unit, and back.
std::int64_t toRecordTime(std::int64_t unixMicros);
std::int64_t toUnixMicros(std::int64_t recordTime);

/// The file's modified time in the record's unit; false when it cannot be read.
bool fileModifiedTime(const std::string& path, std::int64_t& recordTime);
bool fileModifiedTime(const std::string& path, std::int64_t& recordTime, Platform::FileSystem& fileSystem);

std::string toForwardSlashes(const std::string& path);
std::string toBackslashes(const std::string& path);

} // namespace Nobrel::Sync
