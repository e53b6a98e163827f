/*
 * Reaches entries of a folder tree one component at a time, each opened relative to its parent's
 * descriptor, so a name swapped for a link between two steps makes the open fail instead of
 * leading elsewhere. Operations on a last name get its folder from openParent, which walks there
 * with openFolder, and then act on that name inside the descriptor. Removing and visiting recurse
 * through the helpers in the unnamed namespace. Some callers tell "not there" from other failures
 * by errno, so a helper that refuses a name has to set it.
 */
#include "server/NoFollowTree.h"

#include "server/PathGuard.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nobrel::Server {

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
/// Deeper trees than this are not walked: each level holds a descriptor.
constexpr int MAX_DEPTH = 512;

// The open is tried first and mkdirat runs only after ENOENT, so a link or file in the way fails
// here and nothing is created.
FileDescriptor openChildFolder(int parent, const std::string& name, bool create)
{
    if (!PathGuard::isSafeComponent(name))
    {
        errno = EINVAL;
        return FileDescriptor();
    }
    int fd = ::openat(parent, name.c_str(), FOLDER_FLAGS);
    if (fd < 0 && errno == ENOENT && create)
    {
        // EEXIST means another thread or process made the name in between; the second open then
        // decides whether it is a real folder.
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
            return FileDescriptor();
        fd = ::openat(parent, name.c_str(), FOLDER_FLAGS);
    }
    return FileDescriptor(fd);
}

/// The entries of an open folder, without "." and "..".
bool listFolder(int folder, std::vector<std::string>& names)
{
    // fdopendir takes the descriptor it is given: hand it a duplicate.
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir)
    {
        ::close(copy);
        return false;
    }
    while (dirent* entry = ::readdir(dir))
    {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(dir);
    return true;
}

// Removes depth first and returns true when the name is gone, so ENOENT counts as success: someone
// else may have removed it meanwhile.
bool removeIn(int parent, const std::string& name, int depth)
{
    struct stat st{};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
    // Callers start at depth 0, so folders at depths 0 to 512 are opened and one at 513 fails with
    // ELOOP.
    if (depth > MAX_DEPTH)
    {
        errno = ELOOP;
        return false;
    }
    // The name may have changed since fstatat saw a folder; FOLDER_FLAGS make this open fail if it
    // is now a link.
    FileDescriptor folder(::openat(parent, name.c_str(), FOLDER_FLAGS));
    std::vector<std::string> names;
    if (!folder.valid() || !listFolder(folder.get(), names))
        return false;
    bool ok = true;
    // The call stands before "&& ok" so that the remaining children are still removed after one
    // has failed.
    for (const auto& child : names)
        ok = removeIn(folder.get(), child, depth + 1) && ok;
    return ok && (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// relative is one path shared by the whole recursion, and a visitor that wants to keep it must
// copy it. Folders that cannot be opened or listed are passed over without a report.
void visitFiles(int folder, NoFollowTree::Parts& relative, const NoFollowTree::FileVisitor& visit, int depth)
{
    // The names are read in full before the first visit, so a visitor may change the folder; an
    // entry gone by its turn fails fstatat and is skipped.
    std::vector<std::string> names;
    if (depth > MAX_DEPTH || !listFolder(folder, names))
        return;
    for (const auto& name : names)
    {
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Each push is matched by the pop at the end of the pass; the continue above comes before
        // it, which keeps the two balanced.
        relative.push_back(name);
        if (S_ISREG(st.st_mode))
            visit(relative, static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime));
        else if (S_ISDIR(st.st_mode))
        {
            FileDescriptor child(::openat(folder, name.c_str(), FOLDER_FLAGS));
            if (child.valid())
                visitFiles(child.get(), relative, visit, depth + 1);
        }
        relative.pop_back();
    }
}

} // namespace

// Any negative value becomes -1, so the result of a failed open can be passed in directly.
FileDescriptor::FileDescriptor(int fd) : _fd(fd < 0 ? -1 : fd)
{
}

FileDescriptor::~FileDescriptor()
{
    if (_fd >= 0)
        ::close(_fd);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1))
{
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its dead number.
    if (this != &other)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

int FileDescriptor::get() const
{
    return _fd;
}

bool FileDescriptor::valid() const
{
    return _fd >= 0;
}

// The root is opened without O_NOFOLLOW, so it may itself be a link. Later operations start from
// this descriptor and use _root only as text.
NoFollowTree::NoFollowTree(const std::string& root)
    : _root(root), _rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

NoFollowTree::~NoFollowTree() = default;

bool NoFollowTree::valid() const
{
    return _rootFd.valid();
}

const std::string& NoFollowTree::root() const
{
    return _root;
}

std::string NoFollowTree::display(const Parts& parts) const
{
    return _root + "/" + PathGuard::join(parts);
}

std::string NoFollowTree::errorText()
{
    return std::strerror(errno);
}

FileDescriptor NoFollowTree::openFolder(const Parts& parts, bool create) const
{
    // A duplicate, so that closing the result leaves _rootFd open; with empty parts it is what the
    // caller gets.
    FileDescriptor current(::fcntl(_rootFd.get(), F_DUPFD_CLOEXEC, 0));
    for (const auto& part : parts)
    {
        if (!current.valid())
            break;
        // The child is opened while the parent is still held, and the move assignment then closes
        // the parent. The walk thus holds two descriptors at most, however long the path.
        current = openChildFolder(current.get(), part, create);
    }
    return current;
}

bool NoFollowTree::openParent(const Parts& parts, FileDescriptor& parent, bool create) const
{
    if (parts.empty() || !PathGuard::isSafeComponent(parts.back()))
    {
        // kind and removeAll read ENOENT as "nothing there", so a stale errno here could pass a
        // bad path off as a missing one.
        errno = EINVAL;
        return false;
    }
    // For {"a", "b", "c.txt"} this opens a/b; for a single component it is the root.
    parent = openFolder(Parts(parts.begin(), parts.end() - 1), create);
    return parent.valid();
}

FileDescriptor NoFollowTree::openFileIn(const FileDescriptor& folder, const std::string& name, int flags,
                                        unsigned mode)
{
    if (!folder.valid() || !PathGuard::isSafeComponent(name))
    {
        errno = EINVAL;
        return FileDescriptor();
    }
    // O_NONBLOCK keeps a planted pipe from stalling the open; it is dropped again
    // once the descriptor is known to be a regular file.
    FileDescriptor file(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                 static_cast<mode_t>(mode)));
    if (!file.valid())
        return file;
    struct stat st{};
    // Tests the object actually opened, not the name, which may point to something else by now.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        errno = EINVAL;
        return FileDescriptor();
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first to keep
    // others such as O_APPEND.
    int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return FileDescriptor();
    return file;
}

FileDescriptor NoFollowTree::openFile(const Parts& parts, int flags, unsigned mode) const
{
    FileDescriptor parent;
    if (!openParent(parts, parent))
        return FileDescriptor();
    return openFileIn(parent, parts.back(), flags, mode);
}

// Empty parts ask about the root itself. size and modified are written only once an entry has been
// found, and stay untouched when the lookup fails.
NoFollowTree::Kind NoFollowTree::kind(const Parts& parts, std::int64_t* size, std::int64_t* modified) const
{
    struct stat st{};
    if (parts.empty())
    {
        if (::fstat(_rootFd.get(), &st) != 0)
            return Kind::Missing;
    }
    else
    {
        FileDescriptor parent;
        // A parent that does not exist makes the entry Missing; a link or file in a parent's place
        // gives another errno and so Other.
        if (!openParent(parts, parent))
            return errno == ENOENT ? Kind::Missing : Kind::Other;
        if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Kind::Missing;
    }
    if (size)
        *size = static_cast<std::int64_t>(st.st_size);
    if (modified)
        *modified = static_cast<std::int64_t>(st.st_mtime);
    if (S_ISREG(st.st_mode))
        return Kind::File;
    if (S_ISDIR(st.st_mode))
        return Kind::Folder;
    return Kind::Other;
}

bool NoFollowTree::makeFolders(const Parts& parts) const
{
    FileDescriptor current(::fcntl(_rootFd.get(), F_DUPFD_CLOEXEC, 0));
    for (const auto& part : parts)
    {
        if (!current.valid() || !PathGuard::isSafeComponent(part))
            return false;
        struct stat st{};
        // When the name does not exist fstatat fails, the removal is skipped and openChildFolder
        // creates it. Folders made before a later failure stay.
        if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            !removeIn(current.get(), part, 0))
            return false;
        current = openChildFolder(current.get(), part, true);
    }
    return current.valid();
}

bool NoFollowTree::rename(const Parts& from, const Parts& to) const
{
    FileDescriptor fromParent;
    FileDescriptor toParent;
    if (!openParent(from, fromParent) || !openParent(to, toParent))
        return false;
    // An existing file at the target is replaced in one step, and a link as the last name is moved
    // itself. The target's parent must already exist.
    return ::renameat(fromParent.get(), from.back().c_str(), toParent.get(), to.back().c_str()) == 0;
}

bool NoFollowTree::removeAll(const Parts& parts) const
{
    FileDescriptor parent;
    // A missing parent means there is nothing to remove. An empty path gives EINVAL instead, so
    // the root cannot be removed this way.
    if (!openParent(parts, parent))
        return errno == ENOENT;
    return removeIn(parent.get(), parts.back(), 0);
}

bool NoFollowTree::setModifiedTime(const Parts& parts, std::int64_t unixMicros) const
{
    FileDescriptor parent;
    if (!openParent(parts, parent))
        return false;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(unixMicros / 1000000);
    times[0].tv_nsec = static_cast<long>((unixMicros % 1000000) * 1000);
    // Division rounds toward zero, but tv_nsec must not be negative. For unixMicros = -1 the
    // values are 0 s and -1000 ns, which become -1 s and 999999000 ns.
    if (times[0].tv_nsec < 0)
    {
        times[0].tv_sec -= 1;
        times[0].tv_nsec += 1000000000L;
    }
    times[1] = times[0];
    return ::utimensat(parent.get(), parts.back().c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Names are appended to what the vector already holds, in the order the file system gives them.
bool NoFollowTree::list(const Parts& parts, std::vector<std::string>& names) const
{
    FileDescriptor folder = openFolder(parts);
    return folder.valid() && listFolder(folder.get(), names);
}

void NoFollowTree::forEachFile(const Parts& parts, const FileVisitor& visit) const
{
    FileDescriptor folder = openFolder(parts);
    if (!folder.valid())
        return;
    Parts relative;
    visitFiles(folder.get(), relative, visit, 0);
}

} // namespace Nobrel::Server
