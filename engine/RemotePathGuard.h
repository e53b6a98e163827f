#pragma once

#include <string>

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
    /// True when no existing component of root + relative path (below root) is a
    /// symbolic link, so writing there cannot land outside root.
    static bool noLinkBelow(const std::string& root, const std::string& backslashPath);
};

} // namespace Nobrel::Sync
