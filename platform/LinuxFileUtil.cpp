/*
 * Wraps POSIX calls that can stop half way: one loop writes until no byte is left, another makes
 * each missing folder from the top down, and failures are put into words through errno.
 */
#include "platform/LinuxFileUtil.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace Nobrel::Platform::LinuxFileUtil {

std::string errnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t written = ::write(fd, next, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            // A zero return sets no errno, so EIO gives the caller something to report.
            if (written == 0)
                errno = EIO;
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool makeFolders(const std::string& path, mode_t mode, std::string* error)
{
    if (path.empty())
        return false;
    std::size_t pos = 0;
    while (pos != std::string::npos)
    {
        // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b".
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (::mkdir(prefix.c_str(), mode) != 0)
        {
            const int mkdirError = errno;
            struct stat st;
            // EEXIST is fine when stat finds a folder, also through a link or made by another
            // process meanwhile.
            if (mkdirError != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            {
                if (error)
                    *error = "cannot create " + prefix + ": " + errnoText(mkdirError == EEXIST ? ENOTDIR : mkdirError);
                return false;
            }
        }
    }
    return true;
}

} // namespace Nobrel::Platform::LinuxFileUtil
