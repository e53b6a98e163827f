/*
 * Hands the calls of the file system interface to the member objects that do the work and returns
 * their results and error texts unchanged. Nothing is checked, retried or converted on the way:
 * paths arrive as narrow strings, and WindowsFiles widens them just before each system call.
 * Reading, attributes and simple changes go to _files, durable installs and flushes to _install,
 * deletion with a way back to _trash.
 */
#include "platform/WindowsFileSystem.h"

namespace Nobrel::Platform {

char WindowsFileSystem::separator() const
{
    return '\\';
}

// On false, info.kind still matters: Missing when the path was not found, Unknown when it could
// not be examined. Taking every false for a deletion would lose that difference.
bool WindowsFileSystem::entryInfo(const std::string& path, EntryInfo& info)
{
    return _files.entryInfo(path, info);
}

bool WindowsFileSystem::targetInfo(const std::string& path, EntryInfo& info)
{
    return _files.targetInfo(path, info);
}

bool WindowsFileSystem::listFolder(const std::string& path, std::vector<ListedEntry>& entries)
{
    return _files.listFolder(path, entries);
}

bool WindowsFileSystem::getModifiedTime(const std::string& path, std::int64_t& micros)
{
    return _files.getModifiedTime(path, micros);
}

bool WindowsFileSystem::isHidden(const std::string& path)
{
    return _files.isHidden(path);
}

bool WindowsFileSystem::isReadOnly(const std::string& path)
{
    return _files.isReadOnly(path);
}

bool WindowsFileSystem::isExecutable(const std::string& path)
{
    return _files.isExecutable(path);
}

bool WindowsFileSystem::isWriteLocked(const std::string& path)
{
    return _files.isWriteLocked(path);
}

bool WindowsFileSystem::canRead(const std::string& path)
{
    return _files.canRead(path);
}

// Null when the file cannot be opened. A read error later sets badbit, so check bad() after
// reading to tell a broken read from the end of the file.
std::unique_ptr<std::istream> WindowsFileSystem::openRead(const std::string& path)
{
    return _files.openRead(path);
}

bool WindowsFileSystem::setModifiedTime(const std::string& path, std::int64_t micros)
{
    return _files.setModifiedTime(path, micros);
}

bool WindowsFileSystem::setExecutable(const std::string& path)
{
    return _files.setExecutable(path);
}

bool WindowsFileSystem::clearReadOnly(const std::string& path)
{
    return _files.clearReadOnly(path);
}

bool WindowsFileSystem::setCustomPermissions(const std::string& path)
{
    return _files.setCustomPermissions(path);
}

bool WindowsFileSystem::createFolder(const std::string& path)
{
    return _files.createFolder(path);
}

// Replaces an existing target file unless it is read-only; a move to another volume fails, and
// copying is then up to the caller.
bool WindowsFileSystem::rename(const std::string& from, const std::string& to)
{
    return _files.rename(from, to);
}

bool WindowsFileSystem::remove(const std::string& path)
{
    return _files.remove(path);
}

bool WindowsFileSystem::moveToTrash(const std::string& path, std::string& error)
{
    return _trash.moveToTrash(path, error);
}

// Writes and flushes a temporary file beside the target, then renames it over. A read-only target
// loses that attribute just before the move and gets it back if the move fails.
bool WindowsFileSystem::replaceFile(const std::string& path, const std::string& content)
{
    return _files.replaceFile(path, content);
}

bool WindowsFileSystem::readyInstall(const std::string& source, const std::string& target,
                      const std::function<void(const std::string&)>& prepare)
{
    return _install.readyInstall(source, target, prepare);
}

bool WindowsFileSystem::syncFiles(const std::vector<std::string>& paths)
{
    return _install.syncFiles(paths);
}

bool WindowsFileSystem::syncFolder(const std::string& path)
{
    return _install.syncFolder(path);
}

bool WindowsFileSystem::installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                  const std::function<void(const std::string&)>& prepare, std::string& error,
                                  const InstallTarget& expect)
{
    return _install.installCopy(source, target, expectedSize, prepare, error, expect);
}

bool WindowsFileSystem::installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                  const std::function<void(const std::string&)>& prepare, std::string& error,
                                  const InstallTarget& expect)
{
    return _install.installMove(source, target, expectedSize, prepare, error, expect);
}

// Expects a source that readyInstall has prepared and that has been flushed, as syncFiles does;
// installMove is the call for a source without that groundwork.
bool WindowsFileSystem::installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                     const std::function<void(const std::string&)>& prepare, std::string& error,
                                     const InstallTarget& expect)
{
    return _install.installReadied(source, target, expectedSize, prepare, error, expect);
}

} // namespace Nobrel::Platform
