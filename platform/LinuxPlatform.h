#pragma once

#include "platform/Platform.h"

#include <mutex>
#include <string>
#include <vector>

namespace Nobrel::Platform {

/// The Linux implementation of the platform layer: POSIX and XDG locations,
/// permission bits for the Windows attributes, xdg-open through posix_spawn, and
/// AES-256-GCM under a per-user key file for protected secrets.
class LinuxPlatform : public Platform
{
public:
    LinuxPlatform();
    ~LinuxPlatform() override;

    char pathSeparator() const override;

    std::string executablePath() override;
    bool setWorkingDirectory(const std::string& dir) override;
    std::string homePath() override;
    /// XDG_DESKTOP_DIR from user-dirs.dirs (read as a file, never through a
    /// shell), default ~/Desktop.
    std::string desktopPath() override;
    std::string appDataPath() override;
    std::string userConfigPath() override;
    std::string nodeName() override;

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

    /// XDG_RUNTIME_DIR when it is an absolute path, else empty.
    std::string runtimePath() override;
    /// A symbolic link to target.
    bool createFolderLink(const std::string& target, const std::string& linkPath) override;

private:
    /// XDG base folder from variable, or home + fallback when unset, empty or
    /// relative (relative values are invalid for XDG and ignored).
    std::string xdgBase(const char* variable, const std::string& fallback);
    /// Reads the per-user key; creates it first when missing and create is true.
    /// False for a key file that is not exactly 32 bytes, not ours or readable by
    /// others: replacing it would make every stored secret unreadable.
    bool loadKey(bool create, std::vector<unsigned char>& key);
    bool readKeyFile(const std::string& path, std::vector<unsigned char>& key);
    bool createKeyFile(const std::string& folder, const std::string& path);
    /// installMove and installReadied (readied: source is prepared and durable).
    bool moveIntoPlace(const std::string& source, const std::string& target, std::int64_t expectedSize,
                       const std::function<void(const std::string&)>& prepare, bool readied, std::string& error,
                       const InstallTarget& expect);

    /// Serialises key creation inside the process; link() does it across processes.
    std::mutex _keyMutex;
};

} // namespace Nobrel::Platform
