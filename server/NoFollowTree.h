#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Nobrel::Server {

/// One open file descriptor, closed when the object goes. Move-only.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd);
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const;
    bool valid() const;

private:
    int _fd = -1;
};

/// A folder tree reached only through descriptors, so that a link planted in it
/// is never followed: every component is opened from its parent's descriptor
/// with O_NOFOLLOW (folders also O_DIRECTORY), and the last step of each
/// operation is an *at call on the parent (openat, fstatat, renameat, unlinkat,
/// mkdirat, utimensat, all without following). Only regular files and folders
/// are served; a link, socket or device on the way fails the operation. Paths are
/// component lists as PathGuard::split makes them; each component is checked
/// again. The root folder itself is configuration and trusted. Linux/POSIX.
/// Safe for concurrent use (the root descriptor is only read).
class NoFollowTree
{
public:
    enum class Kind
    {
        Missing,
        File,
        Folder,
        Other, ///< a link, device, socket or pipe: never used
    };

    using Parts = std::vector<std::string>;

    /// Opens root; valid() says whether that worked.
    explicit NoFollowTree(const std::string& root);
    virtual ~NoFollowTree();
    NoFollowTree(const NoFollowTree&) = delete;
    NoFollowTree& operator=(const NoFollowTree&) = delete;

    bool valid() const;
    const std::string& root() const;
    /// root and parts joined, for log lines only.
    std::string display(const Parts& parts) const;

    /// The folder at parts (empty: the root); missing folders are made when
    /// create is set. Invalid when a component is not a real folder.
    FileDescriptor openFolder(const Parts& parts, bool create = false) const;
    /// A regular file at parts, opened with flags (O_CREAT, O_TRUNC, ... as
    /// needed; O_NOFOLLOW is always added). Invalid for anything else.
    FileDescriptor openFile(const Parts& parts, int flags, unsigned mode = 0644) const;
    /// The same within a folder already open.
    static FileDescriptor openFileIn(const FileDescriptor& folder, const std::string& name, int flags,
                                     unsigned mode = 0644);

    /// What is at parts, not following a link; size and modification time
    /// (Unix seconds) when asked for.
    Kind kind(const Parts& parts, std::int64_t* size = nullptr, std::int64_t* modified = nullptr) const;

    /// Makes parts a folder with all its parents; a file or link in the way is
    /// removed (the link itself, never its target).
    bool makeFolders(const Parts& parts) const;
    /// renameat from one path to another; both parents must be real folders.
    bool rename(const Parts& from, const Parts& to) const;
    /// Removes the file, link or folder tree at parts; a link inside is removed,
    /// never followed. True when nothing is left (also when nothing was there).
    bool removeAll(const Parts& parts) const;
    /// Sets the access and modification time of the file at parts (Unix microseconds).
    bool setModifiedTime(const Parts& parts, std::int64_t unixMicros) const;

    /// The names in the folder at parts; false when it cannot be read.
    bool list(const Parts& parts, std::vector<std::string>& names) const;

    /// Calls visit for every regular file below the folder at parts (path below
    /// it, size, modification time in Unix seconds). Links are skipped.
    using FileVisitor = std::function<void(const Parts& relative, std::int64_t size, std::int64_t modified)>;
    void forEachFile(const Parts& parts, const FileVisitor& visit) const;

    /// The text of errno, for log lines.
    static std::string errorText();

private:
    /// Opens the parent folder of parts; false for an empty path.
    bool openParent(const Parts& parts, FileDescriptor& parent, bool create = false) const;

    std::string _root;
    FileDescriptor _rootFd;
};

} // namespace Nobrel::Server
