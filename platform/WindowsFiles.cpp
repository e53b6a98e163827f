#include "platform/WindowsFiles.h"

namespace Nobrel::Platform {

bool WindowsFiles::getModifiedTime(const std::string& path, std::int64_t& micros) const
{
    return false;
}

bool WindowsFiles::setModifiedTime(const std::string& path, std::int64_t micros) const
{
    return false;
}

bool WindowsFiles::isExecutable(const std::string& path) const
{
    return false;
}

bool WindowsFiles::setExecutable(const std::string& path) const
{
    return false;
}

bool WindowsFiles::isHidden(const std::string& path) const
{
    return false;
}

bool WindowsFiles::isReadOnly(const std::string& path) const
{
    return false;
}

bool WindowsFiles::clearReadOnly(const std::string& path) const
{
    return false;
}

bool WindowsFiles::addSystemAttribute(const std::string& path) const
{
    return false;
}

bool WindowsFiles::addHiddenAttribute(const std::string& path) const
{
    return false;
}

bool WindowsFiles::setCustomPermissions(const std::string& path) const
{
    return false;
}

bool WindowsFiles::replaceFile(const std::string& path, const std::string& content) const
{
    return false;
}

bool WindowsFiles::isWriteLocked(const std::string& path) const
{
    return false;
}

bool WindowsFiles::entryInfo(const std::string& path, EntryInfo& info) const
{
    return false;
}

bool WindowsFiles::listFolder(const std::string& path, std::vector<ListedEntry>& entries) const
{
    return false;
}

bool WindowsFiles::targetInfo(const std::string& path, EntryInfo& info) const
{
    return false;
}

bool WindowsFiles::canRead(const std::string& path) const
{
    return false;
}

std::unique_ptr<std::istream> WindowsFiles::openRead(const std::string& path) const
{
    return {};
}

bool WindowsFiles::createFolder(const std::string& path) const
{
    return false;
}

bool WindowsFiles::rename(const std::string& from, const std::string& to) const
{
    return false;
}

bool WindowsFiles::remove(const std::string& path) const
{
    return false;
}

} // namespace Nobrel::Platform
