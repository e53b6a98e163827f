#include "platform/WindowsLocations.h"

namespace Nobrel::Platform {

std::string WindowsLocations::executablePath() const
{
    return {};
}

bool WindowsLocations::setWorkingDirectory(const std::string& dir) const
{
    return false;
}

std::string WindowsLocations::homePath() const
{
    return {};
}

std::string WindowsLocations::desktopPath() const
{
    return {};
}

std::string WindowsLocations::appDataPath() const
{
    return {};
}

std::string WindowsLocations::userConfigPath() const
{
    return {};
}

std::string WindowsLocations::nodeName() const
{
    return {};
}

std::string WindowsLocations::runtimePath() const
{
    return {};
}

std::string WindowsLocations::xdgBase(const char* variable, const std::string& fallback) const
{
    return {};
}

} // namespace Nobrel::Platform
