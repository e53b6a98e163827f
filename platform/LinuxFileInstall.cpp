#include "platform/LinuxFileInstall.h"

#include "platform/LinuxFileUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nobrel::Platform {

using LinuxFileUtil::errnoText;
using LinuxFileUtil::writeAll;

namespace {

/// Gives the open file (whose status is st) the permissions of an existing
/// regular file at target. A file that has them already is not changed, so a
/// readied install's sync finds nothing new to write; changed tells whether it was.
bool takeTargetMode(int fd, const struct stat& st, const std::string& target, bool* changed = nullptr)
{
    if (changed)
        *changed = false;
    struct stat targetStat;
    if (::stat(target.c_str(), &targetStat) != 0 || !S_ISREG(targetStat.st_mode) ||
        (targetStat.st_mode & 07777) == (st.st_mode & 07777))
        return true;
    if (changed)
        *changed = true;
    return ::fchmod(fd, targetStat.st_mode & 07777) == 0;
}

/// Whether target is still what the caller expects, looked at right before the
/// rename; why not, in error.
bool targetAsExpected(const std::string& target, const InstallTarget& expect, std::string& error)
{
    if (expect.expect == InstallTarget::Expect::Anything)
        return true;
    struct stat st;
    const bool present = ::lstat(target.c_str(), &st) == 0;
    if (expect.expect == InstallTarget::Expect::Nothing)
    {
        if (present)
            error = target + " appeared while the download was put in place";
        return !present;
    }
    const std::int64_t micros =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000;
    if (!present || !S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != expect.size ||
        micros != expect.modifiedMicros)
    {
        error = target + " changed while the download was put in place";
        return false;
    }
    return true;
}

/// rename(2), or, where nothing may stand at to, a rename that never replaces.
int renameInto(const std::string& from, const std::string& to, const InstallTarget& expect)
{
    if (expect.expect != InstallTarget::Expect::Nothing)
        return std::rename(from.c_str(), to.c_str());
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0)
        return -1;
    ::unlink(from.c_str());
    return 0;
}

} // namespace

// The temporary name starts with ".~" and ends with ".tmp", which the folder
// scan and the folder deletion both ignore.
bool LinuxFileInstall::installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                const std::function<void(const std::string&)>& prepare, std::string& error,
                                const InstallTarget& expect) const
{
    const std::string::size_type slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);

    static thread_local std::mt19937 random{std::random_device{}()};
    static const char* const letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt)
    {
        std::string suffix;
        for (int i = 0; i < 8; ++i)
            suffix += letters[random() % 36];
        temporary = folder + "/.~nobrel-" + suffix + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
    {
        error = "cannot create a temporary file in " + folder + ": " + errnoText(errno);
        return false;
    }

    auto fail = [&](const std::string& why) {
        error = why;
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    };

    // The new content takes the place of the old file, permissions included,
    // as a copy over it would.
    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fd, existing.st_mode & 07777);

    std::ifstream in(source, std::ios::binary);
    if (!in)
        return fail("cannot read " + source);
    std::int64_t copied = 0;
    std::vector<char> buffer(65536);
    while (in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        if (!writeAll(fd, buffer.data(), static_cast<std::size_t>(got)))
            return fail("cannot write " + temporary + ": " + errnoText(errno));
        copied += got;
    }
    if (in.bad())
        return fail("cannot read " + source);
    // The cache may have changed since the download was checked; a short or
    // long copy must not replace the user's file.
    if (copied != expectedSize)
        return fail("the download has " + std::to_string(copied) + " bytes, not " + std::to_string(expectedSize));

    prepare(temporary);
    if (::fsync(fd) != 0)
        return fail("cannot sync " + temporary + ": " + errnoText(errno));
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return fail("cannot close " + temporary + ": " + errnoText(errno));
    std::string changed;
    if (!targetAsExpected(target, expect, changed))
        return fail(changed);
    if (renameInto(temporary, target, expect) != 0)
        return fail(errno == EEXIST ? target + " appeared while the download was put in place"
                                    : "cannot rename over " + target + ": " + errnoText(errno));
    syncFolder(folder);
    return true;
}

bool LinuxFileInstall::installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                const std::function<void(const std::string&)>& prepare, std::string& error,
                                const InstallTarget& expect) const
{
    return moveIntoPlace(source, target, expectedSize, prepare, false, error, expect);
}

bool LinuxFileInstall::installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                   const std::function<void(const std::string&)>& prepare, std::string& error,
                                   const InstallTarget& expect) const
{
    return moveIntoPlace(source, target, expectedSize, prepare, true, error, expect);
}

bool LinuxFileInstall::moveIntoPlace(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                  const std::function<void(const std::string&)>& prepare, bool readied,
                                  std::string& error, const InstallTarget& expect) const
{
    const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot read " + source + ": " + errnoText(errno);
        return false;
    }
    auto fail = [&](const std::string& why) {
        error = why;
        ::close(fd);
        return false;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("cannot read " + source);
    // The cache may have changed since the download was checked; a short or
    // long file must not replace the user's file.
    if (static_cast<std::int64_t>(st.st_size) != expectedSize)
        return fail("the download has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(expectedSize));

    // The new content takes the place of the old file, permissions included,
    // as a copy over it would.
    bool modeChanged = false;
    takeTargetMode(fd, st, target, &modeChanged);
    if (!readied)
        prepare(source);
    // Each sync costs the disk a flush, even of a file with nothing unwritten.
    if ((!readied || modeChanged) && ::fsync(fd) != 0)
        return fail("cannot sync " + source + ": " + errnoText(errno));
    ::close(fd);
    if (!targetAsExpected(target, expect, error))
        return false;
    if (renameInto(source, target, expect) != 0)
    {
        const int renameError = errno;
        if (renameError == EEXIST)
        {
            error = target + " appeared while the download was put in place";
            return false;
        }
        if (renameError != EXDEV)
        {
            error = "cannot rename over " + target + ": " + errnoText(renameError);
            return false;
        }
        // Another file system: copied in the same safe way.
        if (!installCopy(source, target, expectedSize, prepare, error, expect))
            return false;
        ::unlink(source.c_str());
        return true;
    }
    return true;
}

bool LinuxFileInstall::syncFolder(const std::string& path) const
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool LinuxFileInstall::readyInstall(const std::string& source, const std::string& target,
                                 const std::function<void(const std::string&)>& prepare) const
{
    const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && takeTargetMode(fd, st, target);
    ::close(fd);
    if (ok)
        prepare(source);
    return ok;
}

bool LinuxFileInstall::syncFiles(const std::vector<std::string>& paths) const
{
    for (const std::string& path : paths)
        startWriteback(path);
    bool all = true;
    for (const std::string& path : paths)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
        {
            all = false;
            continue;
        }
        if (::fsync(fd) != 0)
            all = false;
        ::close(fd);
    }
    return all;
}

void LinuxFileInstall::startWriteback(const std::string& path) const
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

} // namespace Nobrel::Platform
