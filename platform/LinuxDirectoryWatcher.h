#pragma once

#include "platform/DirectoryWatcher.h"

namespace Nobrel::Platform {

/// inotify with one watch per folder, added as folders appear; an eventfd lets
/// stop() interrupt the wait.
class LinuxDirectoryWatcher : public DirectoryWatcher
{
public:
    LinuxDirectoryWatcher();
    ~LinuxDirectoryWatcher() override;

    bool watch(const std::string& root, int& errorCode) override;
    WaitResult wait(int timeoutMs) override;
    void stop() override;
    bool limitReached() const override;
};

} // namespace Nobrel::Platform
