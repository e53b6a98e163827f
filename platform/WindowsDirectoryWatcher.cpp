#include "platform/WindowsDirectoryWatcher.h"

namespace Nobrel::Platform {

WindowsDirectoryWatcher::WindowsDirectoryWatcher() = default;

WindowsDirectoryWatcher::~WindowsDirectoryWatcher() = default;

bool WindowsDirectoryWatcher::watch(const std::string& root, int& errorCode)
{
    _root = root;
    errorCode = 0;
    return false;
}

DirectoryWatcher::WaitResult WindowsDirectoryWatcher::wait(int timeoutMs)
{
    return WaitResult::Error;
}

void WindowsDirectoryWatcher::stop()
{
    _stopped = true;
}

bool WindowsDirectoryWatcher::limitReached() const
{
    return false;
}

} // namespace Nobrel::Platform
