#include "platform/SingleInstanceLock.h"

#include "platform/Platform.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Nobrel::Platform {

SingleInstanceLock::Result SingleInstanceLock::tryLock()
{
    if (_handle >= 0)
        return Result::Acquired;
    std::error_code ec;
    std::filesystem::create_directories(_folder, ec);
    // flock rather than a lock inside the file: it belongs to the open file, so the
    // kernel drops it with the last descriptor when the process dies.
    int fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Result::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
    }
    _handle = fd;
    return Result::Acquired;
}

void SingleInstanceLock::unlock()
{
    if (_handle < 0)
        return;
    // The file stays: removing it would let a waiting opener lock an unlinked
    // file while a third process creates and locks a new one.
    ::flock(_handle, LOCK_UN);
    ::close(_handle);
    _handle = -1;
}

} // namespace Nobrel::Platform
