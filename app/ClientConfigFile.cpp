#include "app/ClientConfigFile.h"

#include "app/DataLocations.h"
#include "support/VariantRow.h"

namespace Nobrel::Sync {

const char* const ClientConfigFile::FILE_NAME = "syncclientconfig.xml";
const char* const ClientConfigFile::KEY_LOCK_MUTEX = "lockmutex";
const char* const ClientConfigFile::KEY_DATA_FOLDER = "syncclientlocation";
const char* const ClientConfigFile::KEY_SYNC_FOLDER = "syncfolderlocation";

ClientConfigFile::ClientConfigFile(const std::string& path) : _path(path) {}

bool ClientConfigFile::lockMutexEnabled() const
{
    Data::VariantRow row;
    if (!row.read(_path) || !row.hasField(KEY_LOCK_MUTEX))
        return true;
    return row[KEY_LOCK_MUTEX].getBool();
}

std::string ClientConfigFile::valueOrDefault(const std::string& key, bool* readFailed) const
{
    Data::VariantRow row;
    bool read = row.read(_path);
    if (readFailed)
        *readFailed = !read;
    if (read && row.hasField(key))
        return row[key].getString();
    row[key] = Data::VariantField(std::string(DataLocations::DEFAULT_MARKER));
    row.write(_path);
    return DataLocations::DEFAULT_MARKER;
}

bool ClientConfigFile::setValue(const std::string& key, const std::string& value) const
{
    Data::VariantRow row;
    if (!row.read(_path))
        row.clear();
    row[key] = Data::VariantField(value);
    return row.write(_path);
}

const std::string& ClientConfigFile::path() const
{
    return _path;
}

} // namespace Nobrel::Sync
