/*
 * Implements the Platform interface for Windows by passing nearly every call to a helper object
 * that does the work for one area: locations, files, installs, trash, launching, the process or
 * protected data. Arguments, output parameters and results go through unchanged, so the rules for
 * failure are those of the helper. Only the separator, the start-up label and the creation of
 * directory watchers are settled here. Behaviour is therefore changed in the helper, while a new
 * operation also needs its forwarding method here.
 */
#include "platform/WindowsPlatform.h"
#include "platform/SystemPlatform.h"

#include "platform/WindowsDirectoryWatcher.h"

namespace Nobrel::Platform {

// Each call builds a separate platform object, so two callers share one only by passing the
// pointer on.
std::shared_ptr<Platform> makeSystemPlatform()
{
    return std::make_shared<WindowsPlatform>();
}

WindowsPlatform::WindowsPlatform() = default;

WindowsPlatform::~WindowsPlatform() = default;

// Paths joined with '/' still reach the right file through _files, because
// WindowsPath::forFileCall turns each '/' into '\\' before the system sees it.
char WindowsPlatform::pathSeparator() const
{
    return '\\';
}

// The caller gets a reference, not a copy, and must keep this platform object alive while using
// it.
FileSystem& WindowsPlatform::fileSystem()
{
    return _fileSystem;
}

// --- locations ---

std::string WindowsPlatform::executablePath()
{
    return _locations.executablePath();
}

// The working directory belongs to the whole process, so this changes what relative paths mean in
// every thread. An empty or invalid UTF-8 name is refused before the system is asked.
bool WindowsPlatform::setWorkingDirectory(const std::string& dir)
{
    return _locations.setWorkingDirectory(dir);
}

std::string WindowsPlatform::homePath()
{
    return _locations.homePath();
}

std::string WindowsPlatform::desktopPath()
{
    return _locations.desktopPath();
}

// The environment variable wins here and the shell's folder is the fallback, the reverse of
// homePath, so setting APPDATA redirects the result.
std::string WindowsPlatform::appDataPath()
{
    return _locations.appDataPath();
}

// Trailing separators are dropped before the name is added, except at a drive's root: "D:\" gives
// "D:\NobrelSync", and "D:\data\" gives "D:\data\NobrelSync".
std::string WindowsPlatform::userConfigPath()
{
    return _locations.userConfigPath();
}

std::string WindowsPlatform::nodeName()
{
    return _locations.nodeName();
}

std::string WindowsPlatform::startAtLoginLabel() const
{
    return "Run at Windows Startup";
}

// Empty is the normal answer here, so a caller must check for it before joining a file name to it.
std::string WindowsPlatform::runtimePath()
{
    return _locations.runtimePath();
}

// --- files ---

bool WindowsPlatform::getModifiedTime(const std::string& path, std::int64_t& micros)
{
    return _files.getModifiedTime(path, micros);
}

bool WindowsPlatform::setModifiedTime(const std::string& path, std::int64_t micros)
{
    return _files.setModifiedTime(path, micros);
}

bool WindowsPlatform::isExecutable(const std::string& path)
{
    return _files.isExecutable(path);
}

// Success does not make isExecutable true afterwards; code that sets the permission and then
// compares would see a difference each time.
bool WindowsPlatform::setExecutable(const std::string& path)
{
    return _files.setExecutable(path);
}

bool WindowsPlatform::isHidden(const std::string& path)
{
    return _files.isHidden(path);
}

bool WindowsPlatform::isReadOnly(const std::string& path)
{
    return _files.isReadOnly(path);
}

bool WindowsPlatform::clearReadOnly(const std::string& path)
{
    return _files.clearReadOnly(path);
}

bool WindowsPlatform::setCustomPermissions(const std::string& path)
{
    return _files.setCustomPermissions(path);
}

// Explorer reads a folder's desktop.ini only when the folder has the system or read-only
// attribute, which is why the system attribute serves as the mark.
bool WindowsPlatform::markShellFolder(const std::string& folder)
{
    return _files.addSystemAttribute(folder);
}

// Hiding a file once is enough even if it is rewritten later, since replaceFile carries the
// attribute over to the new file.
bool WindowsPlatform::hideFile(const std::string& path)
{
    return _files.addHiddenAttribute(path);
}

bool WindowsPlatform::replaceFile(const std::string& path, const std::string& content)
{
    return _files.replaceFile(path, content);
}

// The answer holds only for the moment of the probe: another program may open the file right after
// it, so later steps must still cope with a sharing violation.
bool WindowsPlatform::isWriteLocked(const std::string& path)
{
    return _files.isWriteLocked(path);
}

// False alone does not prove that the entry is gone; info tells Missing from Unknown and has to be
// read before anything is treated as deleted.
bool WindowsPlatform::entryInfo(const std::string& path, EntryInfo& info)
{
    return _files.entryInfo(path, info);
}

// After false, entries must not be read as an empty folder, or files that still exist would look
// deleted.
bool WindowsPlatform::listFolder(const std::string& path, std::vector<ListedEntry>& entries)
{
    return _files.listFolder(path, entries);
}

bool WindowsPlatform::createFolderLink(const std::string& target, const std::string& linkPath)
{
    return _shellLink.createFolderLink(target, linkPath);
}

// Each call makes a new watcher that belongs to the caller alone; nothing here keeps track of it.
std::unique_ptr<DirectoryWatcher> WindowsPlatform::createDirectoryWatcher()
{
    return std::make_unique<WindowsDirectoryWatcher>();
}

// --- installs ---

bool WindowsPlatform::syncFolder(const std::string& path)
{
    return _install.syncFolder(path);
}

bool WindowsPlatform::readyInstall(const std::string& source, const std::string& target,
                                 const std::function<void(const std::string&)>& prepare)
{
    return _install.readyInstall(source, target, prepare);
}

bool WindowsPlatform::syncFiles(const std::vector<std::string>& paths)
{
    return _install.syncFiles(paths);
}

// No result comes back, so a caller that must know whether data was flushed needs syncFiles or
// syncFolder, which report it.
void WindowsPlatform::startWriteback(const std::string& path)
{
    _install.startWriteback(path);
}

// This call, installMove and installReadied take the same parameters in the same order. Source and
// target are both plain strings, so the compiler does not notice when they are swapped.
bool WindowsPlatform::installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                const std::function<void(const std::string&)>& prepare, std::string& error,
                                const InstallTarget& expect)
{
    return _install.installCopy(source, target, expectedSize, prepare, error, expect);
}

bool WindowsPlatform::installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                const std::function<void(const std::string&)>& prepare, std::string& error,
                                const InstallTarget& expect)
{
    return _install.installMove(source, target, expectedSize, prepare, error, expect);
}

bool WindowsPlatform::installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                   const std::function<void(const std::string&)>& prepare, std::string& error,
                                   const InstallTarget& expect)
{
    return _install.installReadied(source, target, expectedSize, prepare, error, expect);
}

// --- the trash, launching, the process ---

bool WindowsPlatform::moveToTrash(const std::string& path, std::string& error)
{
    return _trash.moveToTrash(path, error);
}

// "C:/docs" is accepted, as its slashes are turned before the check for an absolute path, while
// "docs" is refused.
bool WindowsPlatform::launch(const std::string& urlOrPath)
{
    return _launcher.launch(urlOrPath);
}

bool WindowsPlatform::setCurrentThreadLowestPriority()
{
    return _process.setCurrentThreadLowestPriority();
}

void WindowsPlatform::settleLocalTimeZone()
{
    _process.settleLocalTimeZone();
}

// --- protected data ---

bool WindowsPlatform::protectData(const std::string& plain, std::string& protectedText)
{
    return _protectedData.protectData(plain, protectedText);
}

bool WindowsPlatform::unprotectData(const std::string& protectedText, std::string& plain)
{
    return _protectedData.unprotectData(protectedText, plain);
}

bool WindowsPlatform::secretKeyringAvailable()
{
    return _protectedData.keyringAvailable();
}

// The caller has to keep what is written to stored: readSecret, removeSecret and secretForm take
// that text, not the name.
bool WindowsPlatform::storeSecret(const std::string& name, const std::string& plain, std::string& stored)
{
    return _protectedData.storeSecret(name, plain, stored);
}

bool WindowsPlatform::readSecret(const std::string& stored, std::string& plain)
{
    return _protectedData.readSecret(stored, plain);
}

bool WindowsPlatform::removeSecret(const std::string& stored)
{
    return _protectedData.removeSecret(stored);
}

// A static function is called on the class, so the answer cannot depend on the state of
// _protectedData.
Platform::SecretForm WindowsPlatform::secretForm(const std::string& stored)
{
    return WindowsProtectedData::secretForm(stored);
}

} // namespace Nobrel::Platform
