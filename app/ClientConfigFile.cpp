/*
 * Reads and changes single keys of the client's small configuration file. The path is the only
 * state: every reader and writer loads the row from disk again, so a change made by hand is seen
 * at the next call. Readers turn bad values into defaults instead of reporting them, and several
 * also write keys that are missing.
 */
#include "app/ClientConfigFile.h"

#include "app/DataLocations.h"
#include "support/VariantRow.h"

namespace Nobrel::Sync {

const char* const ClientConfigFile::FILE_NAME = "syncclientconfig.xml";
const char* const ClientConfigFile::KEY_LOCK_MUTEX = "lockmutex";
const char* const ClientConfigFile::KEY_DATA_FOLDER = "syncclientlocation";
const char* const ClientConfigFile::KEY_SYNC_FOLDER = "syncfolderlocation";
const char* const ClientConfigFile::KEY_DELETION_HOLD_COUNT = "deletionholdcount";
const char* const ClientConfigFile::KEY_UPDATE_FEED = "updatefeed";
const char* const ClientConfigFile::KEY_UPLOAD_LIMIT = "uploadlimit";
const char* const ClientConfigFile::KEY_DOWNLOAD_LIMIT = "downloadlimit";
const char* const ClientConfigFile::KEY_DELETION_HOLD_PERCENT = "deletionholdpercent";

namespace {

/// A whole number in [low, high] from a field typed by hand; fallback otherwise.
int wholeNumber(const std::string& text, int low, int high, int fallback)
{
    // stol stops at the first character it cannot use: "12ab" gives 12 with used at 2 of 4, hence
    // the fallback. Empty text and numbers too large for a long throw and end in the fallback too.
    std::size_t used = 0;
    try
    {
        const long value = std::stol(text, &used);
        if (used != text.size() || value < low || value > high)
            return fallback;
        return static_cast<int>(value);
    }
    catch (const std::exception&)
    {
        return fallback;
    }
}

} // namespace

ClientConfigFile::ClientConfigFile(const std::string& path) : _path(path) {}

// Never writes, unlike valueOrDefault, because AppStartup::init asks this before it holds the
// lock.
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

// An unreadable file gives the default guard and is left alone. A bad value, such as 150 for the
// percentage, is replaced in the result but stays in the file.
DeletionGuard ClientConfigFile::deletionGuard() const
{
    DeletionGuard guard;
    Data::VariantRow row;
    if (!row.read(_path))
        return guard;
    bool missing = false;
    // The upper bound of 1000000000 keeps the number within a 32-bit int.
    if (row.hasField(KEY_DELETION_HOLD_COUNT))
        guard.holdCount =
            wholeNumber(row[KEY_DELETION_HOLD_COUNT].getString(), 0, 1000000000, DeletionGuard::DEFAULT_COUNT);
    else
    {
        row[KEY_DELETION_HOLD_COUNT] = Data::VariantField(std::to_string(DeletionGuard::DEFAULT_COUNT));
        missing = true;
    }
    if (row.hasField(KEY_DELETION_HOLD_PERCENT))
        guard.holdPercent =
            wholeNumber(row[KEY_DELETION_HOLD_PERCENT].getString(), 0, 100, DeletionGuard::DEFAULT_PERCENT);
    else
    {
        row[KEY_DELETION_HOLD_PERCENT] = Data::VariantField(std::to_string(DeletionGuard::DEFAULT_PERCENT));
        missing = true;
    }
    // Both keys are gathered first so that the file is written at most once.
    if (missing)
        row.write(_path);
    return guard;
}

// Stricter than wholeNumber: no sign and no blank. The cap of 7 characters keeps stoi from
// overflowing, as 9999999 fits an int; "1048576" is accepted, "1048577" gives -1.
int ClientConfigFile::parseLimitKiB(const std::string& text)
{
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int value = std::stoi(text);
    return value > MAX_LIMIT_KIB ? -1 : value;
}

void ClientConfigFile::transferLimits(int& uploadKiB, int& downloadKiB) const
{
    // Set first, so that an unreadable file means no limits rather than leftovers of the caller.
    uploadKiB = 0;
    downloadKiB = 0;
    Data::VariantRow row;
    if (!row.read(_path))
        return;
    bool missing = false;
    // Each key is paired with the variable it fills, so both limits follow the same rules.
    for (const auto& [key, value] : {std::pair<const char*, int*>{KEY_UPLOAD_LIMIT, &uploadKiB},
                                     std::pair<const char*, int*>{KEY_DOWNLOAD_LIMIT, &downloadKiB}})
    {
        if (row.hasField(key))
        {
            *value = wholeNumber(row[key].getString(), 0, MAX_LIMIT_KIB, 0);
        }
        else
        {
            row[key] = Data::VariantField(std::string("0"));
            missing = true;
        }
    }
    if (missing)
        row.write(_path);
}

bool ClientConfigFile::setValue(const std::string& key, const std::string& value) const
{
    Data::VariantRow row;
    // Whatever a failed read may have left in the row is dropped before the new key goes in.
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
