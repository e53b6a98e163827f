#pragma once

#include "platform/DirectoryWatcher.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Nobrel::Platform {

/// ReadDirectoryChangesW on the root with the whole tree watched, names and
/// content (last write) reported; an event lets stop() interrupt the wait.
/// wait() and watch() belong to one thread; stop() and limitReached() may be
/// called from any thread.
class WindowsDirectoryWatcher : public DirectoryWatcher
{
public:
    WindowsDirectoryWatcher();
    ~WindowsDirectoryWatcher() override;
    WindowsDirectoryWatcher(const WindowsDirectoryWatcher&) = delete;
    WindowsDirectoryWatcher& operator=(const WindowsDirectoryWatcher&) = delete;

    bool watch(const std::string& root, int& errorCode) override;
    WaitResult wait(int timeoutMs) override;
    void stop() override;
    bool limitReached() const override;

private:
    std::string _root;
    std::atomic<bool> _stopped{false};
};

} // namespace Nobrel::Platform
