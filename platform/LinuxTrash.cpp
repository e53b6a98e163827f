#include "platform/LinuxTrash.h"

#include "platform/LinuxLocations.h"

#include "platform/LinuxFileUtil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Nobrel::Platform {

using LinuxFileUtil::errnoText;
using LinuxFileUtil::makeFolders;
using LinuxFileUtil::writeAll;

namespace {

constexpr char kInfoSuffix[] = ".trashinfo";
/// Names in files/ leave room for the suffix of their twin in info/.
constexpr std::size_t kMaxTrashName = NAME_MAX - (sizeof(kInfoSuffix) - 1);
/// An extension longer than this is part of the name, not something to keep.
constexpr std::size_t kMaxExtension = 16;
constexpr unsigned kMaxNameAttempts = 100000;

std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

/// Escapes all but the characters a URI may carry as they are, byte by byte, so
/// that any file name (newlines and invalid UTF-8 included) fits one line.
std::string percentEncoded(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
                          || std::string_view("/-_.!~*'()").find(c) != std::string_view::npos;
        if (keep)
        {
            out += c;
        }
        else
        {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

/// The n-th name tried for an item: its own name, then "name (2).ext". Long names
/// are shortened at a character boundary; the info keeps the full original path.
std::string trashName(const std::string& name, bool folder, unsigned n)
{
    std::string stem = name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    if (!folder && dot != std::string::npos && dot > 0 && dot + 1 < name.size()
        && name.size() - dot <= kMaxExtension)
    {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    const std::string suffix = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
    if (stem.size() + suffix.size() + extension.size() > kMaxTrashName)
    {
        std::size_t cut = kMaxTrashName - suffix.size() - extension.size();
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    return stem + suffix + extension;
}

/// Creates folder (0700) when missing. It must then be a folder; with owner set,
/// a real folder (no link) of that user, as a trash on a shared file system must be.
bool prepareFolder(const std::string& folder, const uid_t* owner, std::string& error)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot create " + folder + ": " + errnoText(errno);
        return false;
    }
    struct stat st;
    if ((owner ? ::lstat(folder.c_str(), &st) : ::stat(folder.c_str(), &st)) != 0)
    {
        error = "cannot examine " + folder + ": " + errnoText(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
    {
        error = folder + " is not a folder";
        return false;
    }
    if (owner && st.st_uid != *owner)
    {
        error = folder + " belongs to another user";
        return false;
    }
    return true;
}

bool prepareTrash(const std::string& root, const uid_t* owner, std::string& error)
{
    return prepareFolder(root, owner, error) && prepareFolder(root + "/files", owner, error)
           && prepareFolder(root + "/info", owner, error);
}

/// The file system of path, or of its nearest existing parent while it does not
/// exist yet (a trash about to be created).
bool deviceOfNearest(std::string path, dev_t& device)
{
    for (;;)
    {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
        {
            device = st.st_dev;
            return true;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || path == "/")
            return false;
        path = parentOf(path);
    }
}

/// The top folder of the mount holding folder (a path without links), found by
/// walking up while the file system stays the same.
std::string topDirectoryOf(std::string folder, dev_t device)
{
    while (folder != "/")
    {
        const std::string up = parentOf(folder);
        struct stat st;
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device)
            break;
        folder = up;
    }
    return folder;
}


/// Moves without replacing: a name taken after our check is never overwritten.
/// File systems without that option get a plain rename.
int renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    return std::rename(from.c_str(), to.c_str());
}

} // namespace

LinuxTrash::LinuxTrash(const LinuxLocations& locations)
    : _locations(locations)
{
}

bool LinuxTrash::moveToTrash(const std::string& path, std::string& error) const
{
    error.clear();
    std::string item = path;
    while (item.size() > 1 && item.back() == '/')
        item.pop_back();
    const std::string name = item.substr(item.rfind('/') + 1);
    if (item.empty() || item.front() != '/' || item.find('\0') != std::string::npos || name.empty()
        || name == "." || name == "..")
    {
        error = "cannot trash " + path + ": not an absolute path of an item";
        return false;
    }

    struct stat itemStat;
    if (::lstat(item.c_str(), &itemStat) != 0)
    {
        error = "cannot trash " + item + ": " + errnoText(errno);
        return false;
    }
    const bool folder = S_ISDIR(itemStat.st_mode);

    // The parent without links: the mount's top folder and the relative path
    // below it are found in the real tree.
    char* resolved = ::realpath(parentOf(item).c_str(), nullptr);
    if (!resolved)
    {
        error = "cannot trash " + item + ": " + errnoText(errno);
        return false;
    }
    const std::string parent = resolved;
    std::free(resolved);
    struct stat parentStat;
    if (::stat(parent.c_str(), &parentStat) != 0)
    {
        error = "cannot trash " + item + ": " + errnoText(errno);
        return false;
    }
    // A mount point cannot be renamed anywhere.
    if (parentStat.st_dev != itemStat.st_dev)
    {
        error = "cannot trash " + item + ": it is a mount point";
        return false;
    }

    const uid_t uid = ::geteuid();
    const std::string uidText = std::to_string(uid);
    std::string trash;
    std::string infoPath; // the Path value before escaping

    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const bool haveHome = (dataHome && dataHome[0] == '/') || !_locations.homePath().empty();
    const std::string homeData = _locations.xdgBase("XDG_DATA_HOME", "/.local/share");
    const std::string homeTrash = homeData + "/Trash";
    dev_t homeDevice = 0;
    if (haveHome && deviceOfNearest(homeTrash, homeDevice) && homeDevice == itemStat.st_dev)
    {
        // Never a fallback to another trash on this file system: the user looks
        // for the item in the home trash.
        if (!makeFolders(homeData, 0700, &error) || !prepareTrash(homeTrash, nullptr, error))
        {
            error = "cannot trash " + item + ": " + error;
            return false;
        }
        trash = homeTrash;
        infoPath = item;
    }
    else
    {
        const std::string top = topDirectoryOf(parent, itemStat.st_dev);
        const std::string shared = joined(top, ".Trash");
        struct stat sharedStat;
        // The administrator's shared trash counts only as a real, sticky folder:
        // anything else could hand our files to another user.
        if (::lstat(shared.c_str(), &sharedStat) == 0 && S_ISDIR(sharedStat.st_mode)
            && (sharedStat.st_mode & S_ISVTX) && prepareTrash(shared + "/" + uidText, &uid, error))
            trash = shared + "/" + uidText;
        else if (prepareTrash(joined(top, ".Trash-" + uidText), &uid, error))
            trash = joined(top, ".Trash-" + uidText);
        else
        {
            error = "cannot trash " + item + ": " + error;
            return false;
        }
        const std::string original = joined(parent, name);
        infoPath = top == "/" ? original.substr(1) : original.substr(top.size() + 1);
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char date[32];
    if (!::localtime_r(&now, &local) || std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    {
        error = "cannot trash " + item + ": no local time";
        return false;
    }
    const std::string content =
        "[Trash Info]\nPath=" + percentEncoded(infoPath) + "\nDeletionDate=" + date + "\n";

    // The info file, created exclusively, reserves the name for this item
    // against every other program trashing at the same time.
    std::string trashed;
    std::string info;
    int fd = -1;
    for (unsigned n = 1; n <= kMaxNameAttempts && fd < 0; ++n)
    {
        const std::string candidate = trashName(name, folder, n);
        trashed = trash + "/files/" + candidate;
        struct stat st;
        if (::lstat(trashed.c_str(), &st) == 0)
            continue;
        if (errno != ENOENT)
        {
            error = "cannot trash " + item + ": cannot examine " + trashed + ": " + errnoText(errno);
            return false;
        }
        info = trash + "/info/" + candidate + kInfoSuffix;
        fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
        {
            error = "cannot trash " + item + ": cannot create " + info + ": " + errnoText(errno);
            return false;
        }
    }
    if (fd < 0)
    {
        error = "cannot trash " + item + ": no free name in " + trash;
        return false;
    }

    // Complete before the move: a reader never finds the item without its info.
    bool written = writeAll(fd, content.data(), content.size());
    int writeError = errno;
    if (::close(fd) != 0 && written)
    {
        written = false;
        writeError = errno;
    }
    if (!written)
    {
        error = "cannot trash " + item + ": cannot write " + info + ": " + errnoText(writeError);
        ::unlink(info.c_str());
        return false;
    }

    if (renameNoReplace(item, trashed) != 0)
    {
        const int renameError = errno;
        ::unlink(info.c_str());
        error = "cannot trash " + item + ": cannot move it to " + trashed + ": " + errnoText(renameError);
        return false;
    }
    // A shared trash that was passed over may have left its reason here.
    error.clear();
    return true;
}

} // namespace Nobrel::Platform
