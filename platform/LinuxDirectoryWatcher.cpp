#include "platform/LinuxDirectoryWatcher.h"

namespace Nobrel::Platform {

// Placeholder until the inotify implementation lands.
LinuxDirectoryWatcher::LinuxDirectoryWatcher() = default;
LinuxDirectoryWatcher::~LinuxDirectoryWatcher() = default;

bool LinuxDirectoryWatcher::watch(const std::string&, int& errorCode)
{
    errorCode = 38; // ENOSYS
    return false;
}

DirectoryWatcher::WaitResult LinuxDirectoryWatcher::wait(int)
{
    return WaitResult::Error;
}

void LinuxDirectoryWatcher::stop() {}

bool LinuxDirectoryWatcher::limitReached() const
{
    return false;
}

} // namespace Nobrel::Platform
