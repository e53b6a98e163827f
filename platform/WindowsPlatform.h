#pragma once

#include "platform/WindowsFileInstall.h"
#include "platform/WindowsFileSystem.h"
#include "platform/WindowsFiles.h"
#include "platform/WindowsLauncher.h"
#include "platform/WindowsLocations.h"
#include "platform/WindowsProcess.h"
#include "platform/WindowsProtectedData.h"
#include "platform/WindowsShellLink.h"
#include "platform/WindowsTrash.h"
#include "platform/Platform.h"

#include <string>
#include <vector>

namespace Nobrel::Platform {

/// The Windows implementation of the platform layer, put together from one part
/// per concern: locations, files, installs, the Recycle Bin, launching, the
/// process's settings, protected data (DPAPI) and the desktop shortcut. Each
/// call goes to its part; see there for how. Safe for concurrent use, as each
/// part is.
class WindowsPlatform : public Platform
{
public:
    WindowsPlatform();
    ~WindowsPlatform() override;

    char pathSeparator() const override;
    FileSystem& fileSystem() override;

    std::string executablePath() override;
    bool setWorkingDirectory(const std::string& dir) override;
    std::string homePath() override;
    /// The user's desktop known folder.
    std::string desktopPath() override;
    std::string appDataPath() override;
    std::string userConfigPath() override;
    std::string nodeName() override;
    /// "Run at Windows Startup".
    std::string startAtLoginLabel() const override;

    bool getModifiedTime(const std::string& path, std::int64_t& micros) override;
    bool setModifiedTime(const std::string& path, std::int64_t micros) override;

    bool isExecutable(const std::string& path) override;
    bool setExecutable(const std::string& path) override;
    bool isHidden(const std::string& path) override;
    bool isReadOnly(const std::string& path) override;
    bool clearReadOnly(const std::string& path) override;
    /// Clears a file's read-only attribute (Windows keeps no owner bits).
    bool setCustomPermissions(const std::string& path) override;
    bool markShellFolder(const std::string& folder) override;
    bool hideFile(const std::string& path) override;

    bool replaceFile(const std::string& path, const std::string& content) override;
    bool isWriteLocked(const std::string& path) override;
    bool syncFolder(const std::string& path) override;
    bool readyInstall(const std::string& source, const std::string& target,
                      const std::function<void(const std::string&)>& prepare) override;
    bool syncFiles(const std::vector<std::string>& paths) override;
    void startWriteback(const std::string& path) override;
    bool entryInfo(const std::string& path, EntryInfo& info) override;
    bool listFolder(const std::string& path, std::vector<ListedEntry>& entries) override;
    std::unique_ptr<DirectoryWatcher> createDirectoryWatcher() override;
    bool installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                     const std::function<void(const std::string&)>& prepare, std::string& error,
                     const InstallTarget& expect = InstallTarget()) override;
    bool installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                        const std::function<void(const std::string&)>& prepare, std::string& error,
                        const InstallTarget& expect = InstallTarget()) override;
    bool installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                     const std::function<void(const std::string&)>& prepare, std::string& error,
                     const InstallTarget& expect = InstallTarget()) override;
    bool launch(const std::string& urlOrPath) override;
    /// The Recycle Bin; an item it cannot take is refused, never deleted.
    bool moveToTrash(const std::string& path, std::string& error) override;

    bool setCurrentThreadLowestPriority() override;
    void settleLocalTimeZone() override;

    /// "dpapi1:" + base64 of the blob DPAPI made for this user.
    bool protectData(const std::string& plain, std::string& protectedText) override;
    bool unprotectData(const std::string& protectedText, std::string& plain) override;
    bool secretKeyringAvailable() override;
    bool storeSecret(const std::string& name, const std::string& plain, std::string& stored) override;
    bool readSecret(const std::string& stored, std::string& plain) override;
    bool removeSecret(const std::string& stored) override;
    SecretForm secretForm(const std::string& stored) override;

    /// Empty: Windows has no per-user run-time folder (the single-instance lock
    /// is a named mutex).
    std::string runtimePath() override;
    /// A shell link (.lnk) to the folder target.
    bool createFolderLink(const std::string& target, const std::string& linkPath) override;

private:
    WindowsLocations _locations;
    WindowsFiles _files;
    WindowsFileInstall _install;
    WindowsTrash _trash;
    WindowsLauncher _launcher;
    WindowsProcess _process;
    WindowsProtectedData _protectedData;
    WindowsShellLink _shellLink;
    WindowsFileSystem _fileSystem;
};

} // namespace Nobrel::Platform
