#pragma once

#include <cstdint>
#include <string>

namespace Nobrel::Sync {

/// Small file and path helpers shared by the download and apply steps.
class LocalFiles
{
public:
    /// Size of a regular file (links not followed); -1 when there is none.
    static std::int64_t regularFileSize(const std::string& path);
    /// The record's time as microseconds since 1970, clamped so that an absurd
    /// value from the server cannot overflow the conversion.
    static std::int64_t recordMicros(std::int64_t recordTime);
    /// Whether two regular files hold the same bytes (false when either cannot
    /// be read).
    static bool sameContent(const std::string& first, const std::string& second);
    /// Whether a conflict copy of the file lies beside it (its changes are then
    /// not recorded until the user removes the copy).
    static bool hasConflictCopyBeside(const std::string& path);
    /// The parent of a "\" record path; empty for an item in the root.
    static std::string parentOf(const std::string& backslashPath);
};

} // namespace Nobrel::Sync
