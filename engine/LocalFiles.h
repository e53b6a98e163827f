#pragma once

#include <cstdint>
#include <string>

namespace Nobrel::Platform { class FileSystem; }

namespace Nobrel::Sync {

/// Small file and path helpers shared by the download and apply steps. The
/// looks at files go through the file system given (which must outlive this
/// object).
///
/// Threading: as the file system given (the worker's: worker thread only).
class LocalFiles
{
public:
    explicit LocalFiles(Platform::FileSystem& fileSystem);

    /// Size of a regular file (links not followed); -1 when there is none.
    std::int64_t fileSize(const std::string& path) const;
    /// Whether two regular files hold the same bytes (false when either cannot
    /// be read).
    bool sameContent(const std::string& first, const std::string& second) const;
    /// Whether a conflict copy of the file lies beside it (its changes are then
    /// not recorded until the user removes the copy); false when the folder
    /// cannot be listed.
    bool conflictCopyBeside(const std::string& path) const;

    /// The record's time as microseconds since 1970, clamped so that an absurd
    /// value from the server cannot overflow the conversion.
    static std::int64_t recordMicros(std::int64_t recordTime);
    /// The parent of a "\" record path; empty for an item in the root.
    static std::string parentOf(const std::string& backslashPath);

private:
    Platform::FileSystem& _fileSystem;
};

} // namespace Nobrel::Sync
