/*
 * Holds one file or folder entry of the sync and turns it into bytes and back, with helpers for
 * paths, times and the executable mark. Saving goes from the members to a named row and then to
 * bytes; loading takes the same way back and throws when a field is absent or has another type.
 * Loading and saving also swap the path separator, so both sides keep their own form. The free
 * functions bring a file's time and attributes into the record's form, which has to happen before
 * they are compared or stored.
 */
#include "local/FSSyncRecord.h"

#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "support/Exception.h"
#include "support/VariantRow.h"

#include <algorithm>

namespace Nobrel::Sync {

namespace {

// Presence is tested before the type, so row[name] is evaluated only for a field that exists. The
// type must match exactly: an Int where Int64 is asked for is refused, not widened.
const Data::VariantField& required(const Data::VariantRow& row, const char* name, Data::VariantField::Type type)
{
    if (!row.hasField(name) || row[name].getType() != type)
        throw Nobrel::Exception(std::string("Record field missing or of the wrong type: ") + name);
    return row[name];
}

} // namespace

FSSyncRecord::FSSyncRecord() = default;

FSSyncRecord::FSSyncRecord(const Poco::UUID& id, std::int32_t type, const std::string& name,
                           const std::string& parent, const std::string& fullPath, std::int64_t size,
                           std::int64_t modified, const std::string& attribs, const std::string& flags,
                           const std::string& friendly)
    : DataSyncRecord(id),
      _type(type),
      _name(name),
      _parent(parent),
      _fullPath(fullPath),
      _size(size),
      _modified(modified),
      _attribs(attribs),
      _flags(flags),
      _friendly(friendly)
{
}

// Copies the whole base part, not just the id, so whatever state the base record carries goes
// along with the new file-system fields.
FSSyncRecord::FSSyncRecord(const DataSync::DataSyncRecord& base, std::int32_t type, const std::string& name,
                           const std::string& parent, const std::string& fullPath, std::int64_t size,
                           std::int64_t modified, const std::string& attribs, const std::string& flags,
                           const std::string& friendly)
    : DataSyncRecord(base),
      _type(type),
      _name(name),
      _parent(parent),
      _fullPath(fullPath),
      _size(size),
      _modified(modified),
      _attribs(attribs),
      _flags(flags),
      _friendly(friendly)
{
}

FSSyncRecord::FSSyncRecord(const FSSyncRecord& other) = default;

FSSyncRecord& FSSyncRecord::operator=(const FSSyncRecord& other) = default;

FSSyncRecord::~FSSyncRecord() = default;

void FSSyncRecord::save(Data::VariantRow& row)
{
    row["FSTYPE"] = Data::VariantField(_type);
    row["FSNAME"] = Data::VariantField(_name);
    // Only the two paths are converted, the name is a single component: "Docs\a.txt" is written as
    // "Docs/a.txt" and load turns it back.
    row["FSPARENT"] = Data::VariantField(toForwardSlashes(_parent));
    row["FSFULLPATH"] = Data::VariantField(toForwardSlashes(_fullPath));
    row["FSSIZE"] = Data::VariantField(_size);
    row["FSMODIFIED"] = Data::VariantField(_modified);
    row["FSATTRIBS"] = Data::VariantField(_attribs);
    row["FSFLAGS"] = Data::VariantField(_flags);
    row["FSFRIENDLY"] = Data::VariantField(_friendly);
    saveBase(row);
}

void FSSyncRecord::load(const Data::VariantRow& row)
{
    using Type = Data::VariantField::Type;
    loadBase(row);
    _type = required(row, "FSTYPE", Type::Int).getInt();
    _name = required(row, "FSNAME", Type::String).getString();
    _parent = toBackslashes(required(row, "FSPARENT", Type::String).getString());
    _fullPath = toBackslashes(required(row, "FSFULLPATH", Type::String).getString());
    _size = required(row, "FSSIZE", Type::Int64).getInt64();
    _modified = required(row, "FSMODIFIED", Type::Int64).getInt64();
    _attribs = required(row, "FSATTRIBS", Type::String).getString();
    _flags = required(row, "FSFLAGS", Type::String).getString();
    _friendly = required(row, "FSFRIENDLY", Type::String).getString();
}

Data::RawDataPtr FSSyncRecord::toRawData()
{
    Data::VariantRow row;
    save(row);
    // The buffer is sized from the row, so save must have filled the row first.
    auto data = std::make_shared<Data::RawData>(row.getSize());
    if (!row.write(*data))
        throw Nobrel::Exception("Failed to write record");
    return data;
}

void FSSyncRecord::fromRawData(const Data::RawDataPtr& data)
{
    Data::VariantRow row;
    // A null pointer is treated like unreadable bytes, and both are refused before any member is
    // touched.
    if (!data || !row.read(*data))
        throw Nobrel::Exception("Malformed record data");
    load(row);
}

std::shared_ptr<DataSync::DataSyncRecord> FSSyncRecord::clone() const
{
    return std::make_shared<FSSyncRecord>(*this);
}

// The setters below only assign: none tells a store about the change, so the caller has to pass
// the record to the store's updateRecord afterwards. The string getters return references into the
// record, which show later changes and end with it.
std::int32_t FSSyncRecord::getType() { return _type; }
void FSSyncRecord::setType(std::int32_t type) { _type = type; }
const std::string& FSSyncRecord::getName() { return _name; }
void FSSyncRecord::setName(const std::string& name) { _name = name; }
const std::string& FSSyncRecord::getParent() { return _parent; }
// Stored as given, without conversion, so the caller must already use backslashes. The same holds
// for setFullPath.
void FSSyncRecord::setParent(const std::string& parent) { _parent = parent; }
const std::string& FSSyncRecord::getFullPath() { return _fullPath; }
void FSSyncRecord::setFullPath(const std::string& fullPath) { _fullPath = fullPath; }
std::int64_t FSSyncRecord::getSize() { return _size; }
void FSSyncRecord::setSize(std::int64_t size) { _size = size; }
std::int64_t FSSyncRecord::getModified() { return _modified; }
void FSSyncRecord::setModified(std::int64_t modified) { _modified = modified; }
const std::string& FSSyncRecord::getAttribs() { return _attribs; }
void FSSyncRecord::setAttribs(const std::string& attribs) { _attribs = attribs; }
const std::string& FSSyncRecord::getFlags() { return _flags; }
void FSSyncRecord::setFlags(const std::string& flags) { _flags = flags; }
const std::string& FSSyncRecord::getFriendly() { return _friendly; }
void FSSyncRecord::setFriendly(const std::string& friendly) { _friendly = friendly; }

FSSyncRecordPtr asFSSyncRecord(const DataSync::DataSyncRecordPtr& record)
{
    // The result shares ownership with the argument: a change made through it is seen by everyone
    // holding the same record. Null gives null.
    return std::dynamic_pointer_cast<FSSyncRecord>(record);
}

std::string attribsFromFile(const std::string& path)
{
    return attribsFromFile(path, Platform::Platform::instance().fileSystem());
}

std::string attribsFromFile(const std::string& path, Platform::FileSystem& fileSystem)
{
    return fileSystem.isExecutable(path) ? "x," : "";
}

void applyAttribs(const std::string& attribs, const std::string& path)
{
    applyAttribs(attribs, path, Platform::Platform::instance().fileSystem());
}

void applyAttribs(const std::string& attribs, const std::string& path, Platform::FileSystem& fileSystem)
{
    std::size_t pos = 0;
    // Runs up to and including the end of the text, so a last token without a comma is seen too.
    // "x," gives "x" and then an empty token, which matches nothing.
    while (pos <= attribs.size())
    {
        std::size_t end = attribs.find(',', pos);
        if (end == std::string::npos)
            end = attribs.size();
        // The whole token is compared, so "xy" does not count as "x". No token takes the
        // executable mark away.
        if (attribs.compare(pos, end - pos, "x") == 0)
            fileSystem.setExecutable(path);
        pos = end + 1;
    }
}

// The larger value is first found, then the unsigned difference is taken. 25000000 and 15000001
// differ by 9999999 and match; 25000000 and 15000000 differ by a full second and do not.
bool timesMatch(std::int64_t recordModified, std::int64_t fileModified)
{
    // Compare without overflow: a difference below one second either way.
    if (recordModified >= fileModified)
        return static_cast<std::uint64_t>(recordModified) - static_cast<std::uint64_t>(fileModified) <
               static_cast<std::uint64_t>(FSSyncRecord::ONE_SECOND);
    return static_cast<std::uint64_t>(fileModified) - static_cast<std::uint64_t>(recordModified) <
           static_cast<std::uint64_t>(FSSyncRecord::ONE_SECOND);
}

std::int64_t toRecordTime(std::int64_t unixMicros)
{
    // One second after 1970 is 1000000 microseconds, which becomes 10000000 units plus the offset:
    // 122192928010000000.
    return unixMicros * 10 + FSSyncRecord::EPOCH_OFFSET;
}

std::int64_t toUnixMicros(std::int64_t recordTime)
{
    // The division drops what is finer than a microsecond: 19 units past the offset give 1.
    return (recordTime - FSSyncRecord::EPOCH_OFFSET) / 10;
}

bool fileModifiedTime(const std::string& path, std::int64_t& recordTime)
{
    return fileModifiedTime(path, recordTime, Platform::Platform::instance().fileSystem());
}

bool fileModifiedTime(const std::string& path, std::int64_t& recordTime, Platform::FileSystem& fileSystem)
{
    std::int64_t micros = 0;
    // On failure recordTime keeps the value the caller had in it, so the result must be tested
    // before it is used.
    if (!fileSystem.getModifiedTime(path, micros))
        return false;
    recordTime = toRecordTime(micros);
    return true;
}

std::string toForwardSlashes(const std::string& path)
{
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string toBackslashes(const std::string& path)
{
    std::string out = path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

} // namespace Nobrel::Sync
