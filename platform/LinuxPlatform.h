#pragma once

#include "platform/LinuxFileInstall.h"
#include "platform/LinuxFileSystem.h"
#include "platform/LinuxFiles.h"
#include "platform/LinuxLauncher.h"
#include "platform/LinuxLocations.h"
#include "platform/LinuxProcess.h"
#include "platform/LinuxProtectedData.h"
#include "platform/LinuxTrash.h"
#include "platform/Platform.h"

#include <string>
#include <vector>

namespace Nobrel::Platform {

/// The Linux implementation of the platform layer, put together from one part
/// per concern: locations, files, installs, the trash, launching, the process's
/// settings and protected data. Each call goes to its part; see there for how.
/// Safe for concurrent use, as each part is.
class LinuxPlatform : public Platform
{
public:
    LinuxPlatform();
    ~LinuxPlatform() override;

    char pathSeparator() const override;
    FileSystem& fileSystem() override;

    std::string executablePath() override;
    bool setWorkingDirectory(const std::string& dir) override;
    std::string homePath() override;
    /// XDG_DESKTOP_DIR from user-dirs.dirs (read as a file, never through a
    /// shell), default ~/Desktop.
    std::string desktopPath() override;
    std::string appDataPath() override;
    std::string userConfigPath() override;
    std::string nodeName() override;
    /// "Start at Login": the words of Linux desktops' session settings.
    std::string startAtLoginLabel() const override;

    bool getModifiedTime(const std::string& path, std::int64_t& micros) override;
    bool setModifiedTime(const std::string& path, std::int64_t micros) override;

    bool isExecutable(const std::string& path) override;
    bool setExecutable(const std::string& path) override;
    bool isHidden(const std::string& path) override;
    bool isReadOnly(const std::string& path) override;
    bool clearReadOnly(const std::string& path) override;
    /// Adds u+rwx on folders, u+rw on regular files; symbolic links are not
    /// followed (false), so a link in a synced folder never widens its target.
    bool setCustomPermissions(const std::string& path) override;
    /// Nothing to mark: Linux file managers do not read desktop.ini.
    bool markShellFolder(const std::string& folder) override;
    /// Nothing to add: only a leading "." hides a name.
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
    /// The freedesktop.org trash: $XDG_DATA_HOME/Trash for items on the home
    /// trash's file system, the mount's .Trash/$UID or .Trash-$UID otherwise.
    bool moveToTrash(const std::string& path, std::string& error) override;

    bool setCurrentThreadLowestPriority() override;
    void settleLocalTimeZone() override;

    /// "enc1:" + base64(nonce || ciphertext || tag), AES-256-GCM under the key
    /// in userConfigPath()/key (created on first use, mode 0600).
    bool protectData(const std::string& plain, std::string& protectedText) override;
    bool unprotectData(const std::string& protectedText, std::string& plain) override;
    bool secretKeyringAvailable() override;
    bool storeSecret(const std::string& name, const std::string& plain, std::string& stored) override;
    bool readSecret(const std::string& stored, std::string& plain) override;
    bool removeSecret(const std::string& stored) override;
    SecretForm secretForm(const std::string& stored) override;

    /// XDG_RUNTIME_DIR when it is an absolute path, else empty.
    std::string runtimePath() override;
    /// A symbolic link to target.
    bool createFolderLink(const std::string& target, const std::string& linkPath) override;

private:
    LinuxLocations _locations;
    LinuxFiles _files;
    LinuxFileInstall _install;
    LinuxTrash _trash{_locations};
    LinuxLauncher _launcher;
    LinuxProcess _process;
    LinuxProtectedData _protectedData{_locations};
    LinuxFileSystem _fileSystem;
};

} // namespace Nobrel::Platform
