#pragma once

#include <string>

namespace Nobrel::Platform {
class FileSystem;
}

namespace Nobrel::Sync {

class FSSyncRecord;

/// Paths that arrive from the server are hostile. A record path ("\" between
/// components) is accepted only when it is relative, non-empty, and has no empty,
/// "." or ".." component, no drive letter, no NUL or control character and no
/// "/" inside a component. Nothing below the root may be reached through a
/// symbolic link.
class RemotePathGuard
{
public:
    /// A record's FSFULLPATH (and FSPARENT, where empty is allowed).
    static bool isSafeRelativePath(const std::string& backslashPath, bool allowEmpty = false);
    /// One name used inside a file name (a friendly name in a conflict copy's name).
    static bool isSafeName(const std::string& name);
    /// The download base path the server sends ("/" or "\" separators; may be empty).
    static bool isSafeBasePath(const std::string& path);
    /// A record from the server, by what it says: its path and parent are safe
    /// and agree, and a file to be fetched names a device fit for a conflict
    /// copy's name. Checked once, when the delta is read; links are the
    /// disk's matter, checked where a file is written.
    static bool isSafeRecord(FSSyncRecord& record);
    /// What the existing components of root + relative path (below root) are.
    enum class LinkCheck
    {
        NoLink,    ///< none is a symbolic link: writing there stays below root
        Link,      ///< one is: writing there could land anywhere
        CannotTell ///< one could not be examined (neither missing nor seen)
    };
    static LinkCheck linksBelow(Platform::FileSystem& fs, const std::string& root, const std::string& backslashPath);
    /// linksBelow gives NoLink: a component that cannot be examined counts as a link.
    static bool noLinkBelow(Platform::FileSystem& fs, const std::string& root, const std::string& backslashPath);
};

} // namespace Nobrel::Sync
