#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Platform {

/// Single files and folders on Windows: times, attributes, entry info and
/// listings, the share-mode probe for writers, the durable replacement of small
/// files and the flushes installs rely on. Installs and the Recycle Bin have
/// classes of their own.
///
/// Every path goes to the system in its "\\?\" form (WindowsPath::forFileCall),
/// so long paths work and a name means exactly itself. Links (any reparse point:
/// symbolic links, junctions, also placeholders of other programs) are never
/// followed unless a call says so: the attribute and time calls see the entry
/// itself.
///
/// Stateless; safe for concurrent use. False means the system call failed (or
/// the entry is not what the call needs); nothing is changed then.
class WindowsFiles
{
public:
    /// The last write time of the entry itself (a link's own, where Linux
    /// follows it), at the system's 100 ns resolution rounded down to
    /// microseconds.
    bool getModifiedTime(const std::string& path, std::int64_t& micros) const;
    /// Last access and last write time of the entry itself. False for a time
    /// before 1601, which the system cannot hold.
    bool setModifiedTime(const std::string& path, std::int64_t micros) const;

    /// Windows keeps no execute permission (a program is one by its name), so
    /// nothing is executable here: false.
    bool isExecutable(const std::string& path) const;
    /// Nothing to set (see isExecutable): true when a file stands there.
    bool setExecutable(const std::string& path) const;
    /// FILE_ATTRIBUTE_HIDDEN.
    bool isHidden(const std::string& path) const;
    /// FILE_ATTRIBUTE_READONLY on anything but a folder: on a folder the
    /// attribute forbids nothing (the shell uses it to mark customised folders).
    bool isReadOnly(const std::string& path) const;
    /// Removes FILE_ATTRIBUTE_READONLY from a file; a folder keeps its mark and
    /// the call is true (see isReadOnly).
    bool clearReadOnly(const std::string& path) const;
    /// The entry's own FILE_ATTRIBUTE_* bits.
    bool attributes(const std::string& path, std::uint32_t& attributes) const;
    /// Adds and removes FILE_ATTRIBUTE_* bits of the entry itself (a link's own),
    /// the others kept.
    bool changeAttributes(const std::string& path, std::uint32_t add, std::uint32_t remove) const;
    /// FILE_ATTRIBUTE_SYSTEM added, the other attributes kept.
    bool addSystemAttribute(const std::string& path) const;
    /// FILE_ATTRIBUTE_HIDDEN added, the other attributes kept.
    bool addHiddenAttribute(const std::string& path) const;
    /// The owner's right to read and write: a file loses FILE_ATTRIBUTE_READONLY,
    /// a folder is left as it is (its access comes from its parent's inherited
    /// permissions). False for links and anything else, so a link in a synced
    /// folder never changes what it leads to.
    bool setCustomPermissions(const std::string& path) const;

    /// A temporary file in the same folder, flushed, then moved over path with
    /// MoveFileExW. The new file keeps the hidden, system and read-only
    /// attributes of the one it replaces; a new one gets the folder's inherited
    /// permissions (in the per-user data folder: this user's alone).
    bool replaceFile(const std::string& path, const std::string& content) const;
    /// True when another program has the file open for writing: an open for
    /// reading that lets others only read fails then with a sharing violation.
    /// The open reads nothing, so watchers see no change.
    bool isWriteLocked(const std::string& path) const;
    /// One GetFileAttributesExW. Any reparse point is a Link. Missing (false) only
    /// when the entry or its folder is not found; an entry that cannot be
    /// examined is Unknown (false), never taken for a missing one.
    bool entryInfo(const std::string& path, EntryInfo& info) const;
    /// FindFirstFileExW/FindNextFileW with the kinds their attributes give; all or
    /// nothing. A name that is no valid UTF-16 (it cannot be named in UTF-8) is
    /// left out.
    bool listFolder(const std::string& path, std::vector<ListedEntry>& entries) const;
    /// What path leads to, links followed (a handle opened on the target).
    bool targetInfo(const std::string& path, EntryInfo& info) const;
    /// Whether an open for reading succeeds now (links followed).
    bool canRead(const std::string& path) const;
    /// A binary input stream over a handle that lets others read, write, rename
    /// and delete the file meanwhile; null when the file cannot be opened. A read
    /// error sets the stream's badbit.
    std::unique_ptr<std::istream> openRead(const std::string& path) const;
    /// CreateDirectoryW with the permissions the parent passes on.
    bool createFolder(const std::string& path) const;
    /// MoveFileExW replacing a file at to, within one volume. A read-only file
    /// at to is not replaced (the attribute is the user's word): false, checked
    /// here too, as a file system that lets the owner past the attribute (wine
    /// run by root, some network shares) must not change what it means.
    bool rename(const std::string& from, const std::string& to) const;
    /// Deletes a file, a link (never what it leads to) or an empty folder
    /// through a handle on the entry itself, with POSIX semantics where the
    /// system has them (Windows 10 1607 on): the name goes at once even while
    /// another program reads the file. True when nothing is left at path; false
    /// while another program's handle keeps a classic deletion pending. A
    /// read-only file is refused, as by rename.
    bool remove(const std::string& path) const;

    /// The folder a path names an entry of ('\\' or '/'); a drive's root keeps
    /// its separator ("C:\\").
    static std::string folderOf(const std::string& path);

    /// FlushFileBuffers on the file's handle: content and attributes durable.
    /// False for a read-only file too, which cannot be opened for the write
    /// access a flush needs.
    bool flushFile(const std::string& path) const;
    /// FlushFileBuffers on the folder's own handle (opened for writing with
    /// FILE_FLAG_BACKUP_SEMANTICS): the file system writes its journal, which
    /// makes the renames into the folder durable.
    bool flushFolder(const std::string& path) const;
};

} // namespace Nobrel::Platform
