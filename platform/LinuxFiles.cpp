/*
 * Reads and changes file attributes, folders and whole files through direct system calls, telling
 * failure by the return value. Times travel as microseconds since the epoch, and the two
 * conversions must round alike for a time to survive being read and set again. Both lookups of a
 * single entry fill their record through one helper, while a folder listing takes the kinds from
 * the directory itself. Replacing a file goes through a temporary neighbour, so readers see the
 * old or the new content, not a part.
 */
#include "platform/LinuxFiles.h"

#include "platform/LinuxFileUtil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Nobrel::Platform {

using LinuxFileUtil::writeAll;

namespace {

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string lastComponent(const std::string& path)
{
    // Trimming first makes "/a/.git/" give ".git" rather than an empty name.
    const std::string trimmed = withoutTrailingSlashes(path);
    const std::size_t pos = trimmed.rfind('/');
    return pos == std::string::npos ? trimmed : trimmed.substr(pos + 1);
}

/// Adds permission bits; follows a symbolic link like chmod does.
bool addModeBits(const std::string& path, mode_t bits)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // Drops the file type but keeps the setuid, setgid and sticky bits, which chmod would
    // otherwise clear.
    const mode_t mode = st.st_mode & 07777;
    // No chmod when nothing is missing: it would fail for a user who is not the owner, and would
    // change the ctime.
    if ((mode & bits) == bits)
        return true;
    return ::chmod(path.c_str(), mode | bits) == 0;
}

} // namespace

bool LinuxFiles::getModifiedTime(const std::string& path, std::int64_t& micros) const
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    micros = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    return true;
}

bool LinuxFiles::setModifiedTime(const std::string& path, std::int64_t micros) const
{
    std::int64_t seconds = micros / 1000000;
    std::int64_t rest = micros % 1000000;
    // Division truncates towards zero, yet tv_nsec must not be negative: -500000 gives seconds 0
    // and rest -500000, turned into -1 and 500000, which getModifiedTime reads back as -500000.
    if (rest < 0)
    {
        rest += 1000000;
        --seconds;
    }
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = static_cast<long>(rest * 1000);
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool LinuxFiles::isExecutable(const std::string& path) const
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool LinuxFiles::setExecutable(const std::string& path) const
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Execute follows read for group and others, so 0640 becomes 0750 and 0644 becomes 0755.
    mode_t bits = S_IXUSR;
    if (st.st_mode & S_IRGRP)
        bits |= S_IXGRP;
    if (st.st_mode & S_IROTH)
        bits |= S_IXOTH;
    return addModeBits(path, bits);
}

bool LinuxFiles::isHidden(const std::string& path) const
{
    const std::string name = lastComponent(path);
    // The names "." and ".." do not count as hidden, though "..a" does.
    return name.size() > 1 && name[0] == '.' && name != "..";
}

bool LinuxFiles::isReadOnly(const std::string& path) const
{
    struct stat st;
    // Looks at the owner's write bit alone, not at whether this process may write; a path that
    // stat cannot reach counts as not read-only.
    return ::stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

bool LinuxFiles::clearReadOnly(const std::string& path) const
{
    return addModeBits(path, S_IWUSR);
}

bool LinuxFiles::setCustomPermissions(const std::string& path) const
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    mode_t bits = 0;
    if (S_ISDIR(st.st_mode))
        bits = S_IRWXU;
    else if (S_ISREG(st.st_mode))
        bits = S_IRUSR | S_IWUSR;
    else
        return false;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & bits) == bits)
        return true;
    return ::chmod(path.c_str(), mode | bits) == 0;
}

namespace {

EntryKind kindOfMode(mode_t mode)
{
    if (S_ISLNK(mode))
        return EntryKind::Link;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISREG(mode))
        return EntryKind::File;
    return EntryKind::Other;
}

EntryKind kindOfDirentType(unsigned char type)
{
    switch (type)
    {
    case DT_DIR:
        return EntryKind::Folder;
    case DT_REG:
        return EntryKind::File;
    case DT_LNK:
        return EntryKind::Link;
    case DT_UNKNOWN:
        return EntryKind::Unknown;
    default:
        return EntryKind::Other;
    }
}

/// info from st when found; cleared otherwise, the kind then Missing only when
/// nothing is there (errno of the failed call). Returns found.
bool fillInfo(bool found, const struct stat& st, EntryInfo& info)
{
    info = EntryInfo();
    if (!found)
    {
        if (errno != ENOENT && errno != ENOTDIR)
            info.kind = EntryKind::Unknown;
        return false;
    }
    info.kind = kindOfMode(st.st_mode);
    info.size = info.kind == EntryKind::File ? static_cast<std::int64_t>(st.st_size) : 0;
    info.modifiedMicros = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    info.readOnly = !(st.st_mode & S_IWUSR);
    return true;
}

} // namespace

bool LinuxFiles::entryInfo(const std::string& path, EntryInfo& info) const
{
    struct stat st;
    // st is passed by reference, so its contents are read only after lstat has run, whatever order
    // the arguments are evaluated in.
    return fillInfo(::lstat(path.c_str(), &st) == 0, st, info);
}

bool LinuxFiles::targetInfo(const std::string& path, EntryInfo& info) const
{
    struct stat st;
    return fillInfo(::stat(path.c_str(), &st) == 0, st, info);
}

bool LinuxFiles::canRead(const std::string& path) const
{
    try
    {
        return Poco::File(path).canRead();
    }
    catch (const Poco::FileException&)
    {
        return false; // gone (or unreachable) since it was listed
    }
}

std::unique_ptr<std::istream> LinuxFiles::openRead(const std::string& path) const
{
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*in)
        return nullptr;
    return in;
}

bool LinuxFiles::createFolder(const std::string& path) const
{
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool LinuxFiles::rename(const std::string& from, const std::string& to) const
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool LinuxFiles::remove(const std::string& path) const
{
    // Already gone counts as removed. Linux answers unlink on a folder with EISDIR and POSIX
    // allows EPERM, so both lead on to rmdir, which takes only an empty folder.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

bool LinuxFiles::listFolder(const std::string& path, std::vector<ListedEntry>& entries) const
{
    entries.clear();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return false;
    bool complete = true;
    for (;;)
    {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so clearing it first tells the two apart.
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr)
        {
            complete = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        entries.push_back(ListedEntry{name, kindOfDirentType(entry->d_type)});
    }
    ::closedir(dir);
    // In a partial list the entries left out would look deleted, so the caller gets none.
    if (!complete)
        entries.clear();
    return complete;
}

bool LinuxFiles::isWriteLocked(const std::string& path) const
{
    // Read-only on purpose: an open for writing would wake every watcher of the folder.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    // Asking for a write lock over the whole file (length 0 reaches to the end) finds shared locks
    // as well as exclusive ones. The zeroed l_pid is required for this query.
    struct flock query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    // Open-file-description locks report conflicts with POSIX record locks too.
    bool locked = ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

bool LinuxFiles::replaceFile(const std::string& path, const std::string& content) const
{
    // Same folder as the target: a rename is atomic only within one file system.
    std::string temporary = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // mkstemp makes the file owner-only; a replaced file keeps the mode it had.
    struct stat existing;
    bool ok = ::stat(path.c_str(), &existing) != 0 || ::fchmod(fd, existing.st_mode & 07777) == 0;
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // empty or short file.
    ok = ok && writeAll(fd, reinterpret_cast<const unsigned char*>(content.data()), content.size()) &&
         ::fsync(fd) == 0;
    // Closes whatever happened before; a late write error may show up only here.
    if (::close(fd) != 0)
        ok = false;
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    // Make the rename itself durable. The new file is already in place, so a
    // folder that cannot be synced does not make the write a failure.
    std::string::size_type slash = path.find_last_of('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (folderFd >= 0)
    {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

bool LinuxFiles::createFolderLink(const std::string& target, const std::string& linkPath) const
{
    // target is stored as text and not checked, so a relative one is resolved from the link's own
    // folder.
    return ::symlink(target.c_str(), linkPath.c_str()) == 0;
}

} // namespace Nobrel::Platform
