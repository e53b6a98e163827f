/*
 * Hands platform calls to the parts that do the work, passing arguments and results through
 * unchanged, so what a failure or an odd path means is decided there. Callers get the object from
 * the factory as a pointer to the base class. A few answers need no part: the separator, the login
 * label and two marking steps that have nothing to do on Linux. The locations part is shared, as
 * the trash and the protected data are built on it.
 */
#include "platform/LinuxPlatform.h"
#include "platform/SystemPlatform.h"

#include "platform/LinuxDirectoryWatcher.h"

namespace Nobrel::Platform {

// Makes a new object on each call; callers that should share one must pass the pointer on.
std::shared_ptr<Platform> makeSystemPlatform()
{
    return std::make_shared<LinuxPlatform>();
}

// Members are built in the order the header declares them, and _trash and _protectedData take
// _locations in their initializers, so _locations must stay declared before both.
LinuxPlatform::LinuxPlatform() = default;

// Destruction runs in reverse, so _trash and _protectedData are gone before the _locations they
// were given.
LinuxPlatform::~LinuxPlatform() = default;

char LinuxPlatform::pathSeparator() const
{
    return '/';
}

// The reference is to a member, so it must not be used after this object is gone.
FileSystem& LinuxPlatform::fileSystem()
{
    return _fileSystem;
}

// --- locations ---

std::string LinuxPlatform::executablePath()
{
    return _locations.executablePath();
}

// chdir acts on the whole process: relative paths used by other threads change their meaning too.
bool LinuxPlatform::setWorkingDirectory(const std::string& dir)
{
    return _locations.setWorkingDirectory(dir);
}

std::string LinuxPlatform::homePath()
{
    return _locations.homePath();
}

std::string LinuxPlatform::desktopPath()
{
    return _locations.desktopPath();
}

std::string LinuxPlatform::appDataPath()
{
    return _locations.appDataPath();
}

std::string LinuxPlatform::userConfigPath()
{
    return _locations.userConfigPath();
}

std::string LinuxPlatform::nodeName()
{
    return _locations.nodeName();
}

std::string LinuxPlatform::startAtLoginLabel() const
{
    return "Start at Login";
}

std::string LinuxPlatform::runtimePath()
{
    return _locations.runtimePath();
}

// --- files ---

bool LinuxPlatform::getModifiedTime(const std::string& path, std::int64_t& micros)
{
    return _files.getModifiedTime(path, micros);
}

bool LinuxPlatform::setModifiedTime(const std::string& path, std::int64_t micros)
{
    return _files.setModifiedTime(path, micros);
}

bool LinuxPlatform::isExecutable(const std::string& path)
{
    return _files.isExecutable(path);
}

bool LinuxPlatform::setExecutable(const std::string& path)
{
    return _files.setExecutable(path);
}

bool LinuxPlatform::isHidden(const std::string& path)
{
    return _files.isHidden(path);
}

bool LinuxPlatform::isReadOnly(const std::string& path)
{
    return _files.isReadOnly(path);
}

bool LinuxPlatform::clearReadOnly(const std::string& path)
{
    return _files.clearReadOnly(path);
}

bool LinuxPlatform::setCustomPermissions(const std::string& path)
{
    return _files.setCustomPermissions(path);
}

// True although nothing is done, so a caller does not take the missing step for a failure.
bool LinuxPlatform::markShellFolder(const std::string&)
{
    return true;
}

bool LinuxPlatform::hideFile(const std::string&)
{
    return true;
}

// False means the old content is still in place, since the rename comes last among the steps that
// can fail.
bool LinuxPlatform::replaceFile(const std::string& path, const std::string& content)
{
    return _files.replaceFile(path, content);
}

// False also when the file cannot be opened, so it is no proof that a write will work.
bool LinuxPlatform::isWriteLocked(const std::string& path)
{
    return _files.isWriteLocked(path);
}

bool LinuxPlatform::entryInfo(const std::string& path, EntryInfo& info)
{
    return _files.entryInfo(path, info);
}

// entries is cleared first, and stays empty on false.
bool LinuxPlatform::listFolder(const std::string& path, std::vector<ListedEntry>& entries)
{
    return _files.listFolder(path, entries);
}

bool LinuxPlatform::createFolderLink(const std::string& target, const std::string& linkPath)
{
    return _files.createFolderLink(target, linkPath);
}

// Each call gives the caller a watcher of its own, made without any of this object's members.
std::unique_ptr<DirectoryWatcher> LinuxPlatform::createDirectoryWatcher()
{
    return std::make_unique<LinuxDirectoryWatcher>();
}

// --- installs ---

bool LinuxPlatform::syncFolder(const std::string& path)
{
    return _install.syncFolder(path);
}

bool LinuxPlatform::readyInstall(const std::string& source, const std::string& target,
                                 const std::function<void(const std::string&)>& prepare)
{
    return _install.readyInstall(source, target, prepare);
}

bool LinuxPlatform::syncFiles(const std::vector<std::string>& paths)
{
    return _install.syncFiles(paths);
}

void LinuxPlatform::startWriteback(const std::string& path)
{
    _install.startWriteback(path);
}

// installCopy, installMove and installReadied take the same arguments in the same order, source
// before target, so a mixed-up call or swapped paths still compile.
bool LinuxPlatform::installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                const std::function<void(const std::string&)>& prepare, std::string& error,
                                const InstallTarget& expect)
{
    return _install.installCopy(source, target, expectedSize, prepare, error, expect);
}

bool LinuxPlatform::installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                const std::function<void(const std::string&)>& prepare, std::string& error,
                                const InstallTarget& expect)
{
    return _install.installMove(source, target, expectedSize, prepare, error, expect);
}

bool LinuxPlatform::installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                   const std::function<void(const std::string&)>& prepare, std::string& error,
                                   const InstallTarget& expect)
{
    return _install.installReadied(source, target, expectedSize, prepare, error, expect);
}

// --- the trash, launching, the process ---

bool LinuxPlatform::moveToTrash(const std::string& path, std::string& error)
{
    return _trash.moveToTrash(path, error);
}

// True means xdg-open was started, not that it managed to open anything.
bool LinuxPlatform::launch(const std::string& urlOrPath)
{
    return _launcher.launch(urlOrPath);
}

bool LinuxPlatform::setCurrentThreadLowestPriority()
{
    return _process.setCurrentThreadLowestPriority();
}

void LinuxPlatform::settleLocalTimeZone()
{
    _process.settleLocalTimeZone();
}

// --- protected data ---

bool LinuxPlatform::protectData(const std::string& plain, std::string& protectedText)
{
    return _protectedData.protectData(plain, protectedText);
}

bool LinuxPlatform::unprotectData(const std::string& protectedText, std::string& plain)
{
    return _protectedData.unprotectData(protectedText, plain);
}

bool LinuxPlatform::secretKeyringAvailable()
{
    return _protectedData.keyringAvailable();
}

// The text put in stored, not name, is what readSecret and removeSecret take, so the caller must
// keep it.
bool LinuxPlatform::storeSecret(const std::string& name, const std::string& plain, std::string& stored)
{
    return _protectedData.storeSecret(name, plain, stored);
}

bool LinuxPlatform::readSecret(const std::string& stored, std::string& plain)
{
    return _protectedData.readSecret(stored, plain);
}

bool LinuxPlatform::removeSecret(const std::string& stored)
{
    return _protectedData.removeSecret(stored);
}

// Calls a static function, so the answer cannot depend on the state of _protectedData.
Platform::SecretForm LinuxPlatform::secretForm(const std::string& stored)
{
    return LinuxProtectedData::secretForm(stored);
}

} // namespace Nobrel::Platform
