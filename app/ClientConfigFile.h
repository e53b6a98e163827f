#pragma once

#include "local/DeletionGuard.h"

#include <string>

namespace Nobrel::Sync {

/// "syncclientconfig.xml" in the configuration folder (the program folder, or
/// the user's one, see DataLocations::configFolder): what must be known before the
/// database opens (data folder, sync folder, single-instance switch).
/// Every writer reads the whole row and writes it back, so other keys survive;
/// a file that cannot be read is replaced by a row holding only the key written.
class ClientConfigFile
{
public:
    static const char* const FILE_NAME;
    static const char* const KEY_LOCK_MUTEX;
    static const char* const KEY_DATA_FOLDER;
    static const char* const KEY_SYNC_FOLDER;
    static const char* const KEY_DELETION_HOLD_COUNT;
    static const char* const KEY_DELETION_HOLD_PERCENT;
    /// Where "Check for New Version" reads; "DEFAULT": the home server's feed.
    static const char* const KEY_UPDATE_FEED;
    /// Transfer rate limits in KiB per second; 0: none.
    static const char* const KEY_UPLOAD_LIMIT;
    static const char* const KEY_DOWNLOAD_LIMIT;
    /// The largest limit that can be set (about 1 GiB/s).
    static constexpr int MAX_LIMIT_KIB = 1024 * 1024;
    /// A limit as the user types it: digits only, 0 to MAX_LIMIT_KIB; -1 otherwise.
    static int parseLimitKiB(const std::string& text);

    /// path is usually FILE_NAME, relative to the configuration folder (the working directory).
    explicit ClientConfigFile(const std::string& path = FILE_NAME);

    /// False only when the file reads and its "lockmutex" is false.
    bool lockMutexEnabled() const;

    /// The key's value; when the file cannot be read or lacks the key, "DEFAULT"
    /// is written under it first (a failed write goes unnoticed) and returned.
    /// readFailed tells whether the file could not be read.
    std::string valueOrDefault(const std::string& key, bool* readFailed = nullptr) const;

    /// When deletions are held for the user ("deletionholdcount",
    /// "deletionholdpercent"). Missing keys are written with their defaults, so
    /// that the file shows what can be set; a value that is no whole number
    /// (or a percentage outside 0 to 100) gives the default.
    DeletionGuard deletionGuard() const;

    /// The transfer limits in KiB per second ("uploadlimit", "downloadlimit"),
    /// written as "0" when missing; a value that is no whole number from 0 to
    /// MAX_LIMIT_KIB reads as 0.
    void transferLimits(int& uploadKiB, int& downloadKiB) const;

    /// Sets one key, keeping the others. False when the file cannot be written.
    bool setValue(const std::string& key, const std::string& value) const;

    const std::string& path() const;

private:
    std::string _path;
};

} // namespace Nobrel::Sync
