/*
 * Implements the FileSystem interface for Linux by handing each call to one of three helpers:
 * _files for looking and single changes, _trash for the trash, _install for putting downloads in
 * place. Nothing is checked or translated here, so results and error texts are the helpers' own.
 * The install calls build on each other: readyInstall() and syncFiles() do the slow work ahead,
 * installReadied() relies on it, and syncFolder() finishes the renames.
 */
#include "platform/LinuxFileSystem.h"

namespace Nobrel::Platform {

char LinuxFileSystem::separator() const
{
    return '/';
}

bool LinuxFileSystem::entryInfo(const std::string& path, EntryInfo& info)
{
    return _files.entryInfo(path, info);
}

bool LinuxFileSystem::targetInfo(const std::string& path, EntryInfo& info)
{
    return _files.targetInfo(path, info);
}

bool LinuxFileSystem::listFolder(const std::string& path, std::vector<ListedEntry>& entries)
{
    return _files.listFolder(path, entries);
}

bool LinuxFileSystem::getModifiedTime(const std::string& path, std::int64_t& micros)
{
    return _files.getModifiedTime(path, micros);
}

bool LinuxFileSystem::isHidden(const std::string& path)
{
    return _files.isHidden(path);
}

bool LinuxFileSystem::isReadOnly(const std::string& path)
{
    return _files.isReadOnly(path);
}

bool LinuxFileSystem::isExecutable(const std::string& path)
{
    return _files.isExecutable(path);
}

bool LinuxFileSystem::isWriteLocked(const std::string& path)
{
    return _files.isWriteLocked(path);
}

bool LinuxFileSystem::canRead(const std::string& path)
{
    return _files.canRead(path);
}

std::unique_ptr<std::istream> LinuxFileSystem::openRead(const std::string& path)
{
    return _files.openRead(path);
}

bool LinuxFileSystem::setModifiedTime(const std::string& path, std::int64_t micros)
{
    return _files.setModifiedTime(path, micros);
}

bool LinuxFileSystem::setExecutable(const std::string& path)
{
    return _files.setExecutable(path);
}

bool LinuxFileSystem::clearReadOnly(const std::string& path)
{
    return _files.clearReadOnly(path);
}

bool LinuxFileSystem::setCustomPermissions(const std::string& path)
{
    return _files.setCustomPermissions(path);
}

bool LinuxFileSystem::createFolder(const std::string& path)
{
    return _files.createFolder(path);
}

bool LinuxFileSystem::rename(const std::string& from, const std::string& to)
{
    return _files.rename(from, to);
}

bool LinuxFileSystem::remove(const std::string& path)
{
    return _files.remove(path);
}

bool LinuxFileSystem::moveToTrash(const std::string& path, std::string& error)
{
    return _trash.moveToTrash(path, error);
}

bool LinuxFileSystem::replaceFile(const std::string& path, const std::string& content)
{
    return _files.replaceFile(path, content);
}

// Gives source the mode of an existing regular file at target (0644 becomes 0755 if target has
// that), then runs prepare on it. Nothing is synced yet. On false, prepare has not run.
bool LinuxFileSystem::readyInstall(const std::string& source, const std::string& target,
                      const std::function<void(const std::string&)>& prepare)
{
    return _install.readyInstall(source, target, prepare);
}

// Starts the writeback of all paths before the first fsync waits, so the disk can work on them
// together. A failing path makes the result false, but the others are still synced.
bool LinuxFileSystem::syncFiles(const std::vector<std::string>& paths)
{
    return _install.syncFiles(paths);
}

// Makes renames in the folder durable. A plain rename by installMove() or installReadied() leaves
// this to the caller; installCopy() does it itself.
bool LinuxFileSystem::syncFolder(const std::string& path)
{
    return _install.syncFolder(path);
}

// Writes a temporary file beside target and renames it into place, so a failed copy leaves target
// as it was. Source stays.
bool LinuxFileSystem::installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                  const std::function<void(const std::string&)>& prepare, std::string& error,
                                  const InstallTarget& expect)
{
    return _install.installCopy(source, target, expectedSize, prepare, error, expect);
}

// Renames source itself after prepare and fsync. From another file system it falls back to
// installCopy() and then deletes source.
bool LinuxFileSystem::installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                  const std::function<void(const std::string&)>& prepare, std::string& error,
                                  const InstallTarget& expect)
{
    return _install.installMove(source, target, expectedSize, prepare, error, expect);
}

// Skips prepare, and fsync too unless the mode had to change, so readyInstall() and syncFiles()
// must have succeeded on source first. Only the fallback to a copy runs prepare.
bool LinuxFileSystem::installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                     const std::function<void(const std::string&)>& prepare, std::string& error,
                                     const InstallTarget& expect)
{
    return _install.installReadied(source, target, expectedSize, prepare, error, expect);
}

} // namespace Nobrel::Platform
