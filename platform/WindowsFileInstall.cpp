#include "platform/WindowsFileInstall.h"

namespace Nobrel::Platform {

bool WindowsFileInstall::installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize, const std::function<void(const std::string&)>& prepare, std::string& error, const InstallTarget& expect) const
{
    return false;
}

bool WindowsFileInstall::installMove(const std::string& source, const std::string& target, std::int64_t expectedSize, const std::function<void(const std::string&)>& prepare, std::string& error, const InstallTarget& expect) const
{
    return false;
}

bool WindowsFileInstall::installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize, const std::function<void(const std::string&)>& prepare, std::string& error, const InstallTarget& expect) const
{
    return false;
}

bool WindowsFileInstall::readyInstall(const std::string& source, const std::string& target, const std::function<void(const std::string&)>& prepare) const
{
    return false;
}

bool WindowsFileInstall::syncFolder(const std::string& path) const
{
    return false;
}

bool WindowsFileInstall::syncFiles(const std::vector<std::string>& paths) const
{
    return false;
}

void WindowsFileInstall::startWriteback(const std::string& path) const
{
}

} // namespace Nobrel::Platform
