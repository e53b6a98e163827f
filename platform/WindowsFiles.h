#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Platform {

/// Single files and folders on Linux: times, permission bits for the Windows
/// attributes, entry info and listings (links never followed), lock probes and
/// the durable replacement of small files. Installs and the trash have classes
/// of their own.
///
/// Stateless; safe for concurrent use. False means the system call failed (or
/// the entry is not what the call needs); nothing is changed then.
class WindowsFiles
{
public:
    bool getModifiedTime(const std::string& path, std::int64_t& micros) const;
    /// Access and modification time.
    bool setModifiedTime(const std::string& path, std::int64_t micros) const;

    bool isExecutable(const std::string& path) const;
    /// Owner's execute bit, plus group/other where they may read.
    bool setExecutable(const std::string& path) const;
    /// A name starting with "." (not "." or "..").
    bool isHidden(const std::string& path) const;
    /// No write permission for the owner.
    bool isReadOnly(const std::string& path) const;
    /// chmod u+w.
    bool clearReadOnly(const std::string& path) const;
    /// FILE_ATTRIBUTE_SYSTEM added, the other attributes kept.
    bool addSystemAttribute(const std::string& path) const;
    /// FILE_ATTRIBUTE_HIDDEN added, the other attributes kept.
    bool addHiddenAttribute(const std::string& path) const;
    /// Adds u+rwx on folders, u+rw on regular files; symbolic links are not
    /// followed (false), so a link in a synced folder never widens its target.
    bool setCustomPermissions(const std::string& path) const;

    /// Through a synced temporary file and a rename; see Platform::replaceFile.
    bool replaceFile(const std::string& path, const std::string& content) const;
    /// A read-only open and an open-file-description lock query.
    bool isWriteLocked(const std::string& path) const;
    /// One lstat.
    bool entryInfo(const std::string& path, EntryInfo& info) const;
    /// opendir/readdir with the kinds readdir gives; all or nothing.
    bool listFolder(const std::string& path, std::vector<ListedEntry>& entries) const;
    /// One stat: what path leads to, links followed.
    bool targetInfo(const std::string& path, EntryInfo& info) const;
    /// What Poco::File::canRead says (false when the entry is gone).
    bool canRead(const std::string& path) const;
    /// A binary input stream; null when the file cannot be opened.
    std::unique_ptr<std::istream> openRead(const std::string& path) const;
    /// mkdir with mode 0777 (less the umask), as std::filesystem makes folders.
    bool createFolder(const std::string& path) const;
    /// rename(2).
    bool rename(const std::string& from, const std::string& to) const;
    /// unlink, or rmdir for a folder; true when nothing is left at path.
    bool remove(const std::string& path) const;
};

} // namespace Nobrel::Platform
