#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Platform {

/// The file operations of the folder scan, the apply step and the installs, and
/// nothing else: what these paths do to the user's files goes through here, so
/// that a test can make any one of them fail. The default one is the
/// platform's (Platform::fileSystem()); users get theirs passed in.
///
/// Paths are native absolute paths in UTF-8, times microseconds since
/// 1970-01-01 UTC; links are never followed unless a call says so. False means
/// the operation did not happen (nothing was changed) unless a call says more.
/// Implementations are safe for concurrent use.
class FileSystem
{
public:
    virtual ~FileSystem();

    /// Separator of absolute paths.
    virtual char separator() const = 0;
    /// name below folder, with one separator between them (folder as it is when
    /// name is empty).
    std::string join(const std::string& folder, const std::string& name) const;

    // --- looking ---
    /// The entry itself (see Platform::entryInfo).
    virtual bool entryInfo(const std::string& path, EntryInfo& info) = 0;
    /// What path leads to, links followed (a root that is a link to its folder).
    virtual bool targetInfo(const std::string& path, EntryInfo& info) = 0;
    /// All entries or none (see Platform::listFolder).
    virtual bool listFolder(const std::string& path, std::vector<ListedEntry>& entries) = 0;
    virtual bool getModifiedTime(const std::string& path, std::int64_t& micros) = 0;
    virtual bool isHidden(const std::string& path) = 0;
    virtual bool isReadOnly(const std::string& path) = 0;
    virtual bool isExecutable(const std::string& path) = 0;
    virtual bool isWriteLocked(const std::string& path) = 0;
    /// Whether this user may read it.
    virtual bool canRead(const std::string& path) = 0;
    /// The file's content as a binary stream; null when it cannot be opened.
    virtual std::unique_ptr<std::istream> openRead(const std::string& path) = 0;

    // --- changing ---
    virtual bool setModifiedTime(const std::string& path, std::int64_t micros) = 0;
    virtual bool setExecutable(const std::string& path) = 0;
    virtual bool clearReadOnly(const std::string& path) = 0;
    virtual bool setCustomPermissions(const std::string& path) = 0;
    /// Makes one folder whose parent exists; false when it was not made (also
    /// when something stands there already).
    virtual bool createFolder(const std::string& path) = 0;
    /// Renames within one file system, replacing a file at to.
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    /// Removes a file, a link or an empty folder; true when nothing is left there.
    virtual bool remove(const std::string& path) = 0;
    /// See Platform::moveToTrash: false leaves the item where it was.
    virtual bool moveToTrash(const std::string& path, std::string& error) = 0;
    /// See Platform::replaceFile.
    virtual bool replaceFile(const std::string& path, const std::string& content) = 0;

    // --- installs (see the calls of the same names in Platform) ---
    virtual bool readyInstall(const std::string& source, const std::string& target,
                              const std::function<void(const std::string&)>& prepare) = 0;
    virtual bool syncFiles(const std::vector<std::string>& paths) = 0;
    virtual bool syncFolder(const std::string& path) = 0;
    virtual bool installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                             const std::function<void(const std::string&)>& prepare, std::string& error,
                             const InstallTarget& expect = InstallTarget()) = 0;
    virtual bool installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                             const std::function<void(const std::string&)>& prepare, std::string& error,
                             const InstallTarget& expect = InstallTarget()) = 0;
    virtual bool installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                const std::function<void(const std::string&)>& prepare, std::string& error,
                                const InstallTarget& expect = InstallTarget()) = 0;
};

} // namespace Nobrel::Platform
