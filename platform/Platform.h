#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DirectoryWatcher.h"

namespace Nobrel::Platform {

class FileSystem;

/// What a folder entry is; links are never followed. Unknown: the listing did
/// not say (look at the entry itself).
enum class EntryKind
{
    Missing,
    Folder,
    File,
    Link,
    Other, ///< sockets, FIFOs, devices
    Unknown
};

/// What one look at an entry tells (the entry itself, links not followed).
struct EntryInfo
{
    EntryKind kind = EntryKind::Missing;
    std::int64_t size = 0;           ///< files only
    std::int64_t modifiedMicros = 0; ///< microseconds since 1970-01-01 UTC
    bool readOnly = false;           ///< the owner may not write it
};

/// One name of a folder listing with the kind the listing gives for it.
struct ListedEntry
{
    std::string name;
    EntryKind kind = EntryKind::Unknown;
};

/// What an install expects at its target just before the rename: anything, or
/// nothing there (a new file), or the very file the caller looked at (its size
/// and modification time). Anything else means the target changed since, a
/// save made during the download, and the install refuses to replace it.
struct InstallTarget
{
    enum class Expect
    {
        Anything,
        Nothing,
        File
    };
    Expect expect = Expect::Anything;
    std::int64_t size = 0;
    std::int64_t modifiedMicros = 0;

    static InstallTarget anything() { return InstallTarget(); }
    static InstallTarget nothing() { return InstallTarget{Expect::Nothing, 0, 0}; }
    static InstallTarget file(std::int64_t size, std::int64_t modifiedMicros)
    {
        return InstallTarget{Expect::File, size, modifiedMicros};
    }
};

/// The operating-system layer. Everything system-specific above this folder goes
/// through here; the interface carries no system types so that another
/// implementation can be added without touching its users.
///
/// Paths are native absolute paths in UTF-8. Times are microseconds since
/// 1970-01-01 UTC. Safe for concurrent use.
class Platform
{
public:
    /// The process-wide instance (the Linux implementation unless a test replaced it).
    static Platform& instance();
    /// Replaces the process-wide instance (tests: fault-injecting wrappers); null
    /// restores the default.
    static void setInstance(std::shared_ptr<Platform> platform);

    virtual ~Platform();

    /// Separator of absolute paths.
    virtual char pathSeparator() const = 0;

    /// The real file system, for the scan, the apply step and the installs to be
    /// given (they take theirs passed in, so that tests can hand them another).
    /// Lives as long as this platform.
    virtual FileSystem& fileSystem() = 0;

    virtual std::string executablePath() = 0;
    /// Makes dir the working directory.
    virtual bool setWorkingDirectory(const std::string& dir) = 0;
    virtual std::string homePath() = 0;
    virtual std::string desktopPath() = 0;
    /// Where per-user application data goes by default: APPDATA when set, else
    /// the system's own (Linux: XDG_DATA_HOME, default ~/.local/share; Windows:
    /// the roaming application data folder).
    virtual std::string appDataPath() = 0;
    /// Per-user configuration folder of this program, outside the data folder
    /// (Linux: XDG_CONFIG_HOME/nobrelsync, default ~/.config/nobrelsync;
    /// Windows: LOCALAPPDATA\NobrelSync).
    virtual std::string userConfigPath() = 0;
    /// The computer's node name.
    virtual std::string nodeName() = 0;
    /// The tray menu's words for starting the program when the user logs in, as
    /// users of this system know them.
    virtual std::string startAtLoginLabel() const = 0;

    virtual bool getModifiedTime(const std::string& path, std::int64_t& micros) = 0;
    /// Sets access and modification time.
    virtual bool setModifiedTime(const std::string& path, std::int64_t micros) = 0;

    virtual bool isExecutable(const std::string& path) = 0;
    /// Owner's execute bit, plus group/other where they may read.
    virtual bool setExecutable(const std::string& path) = 0;
    virtual bool isHidden(const std::string& path) = 0;
    virtual bool isReadOnly(const std::string& path) = 0;
    virtual bool clearReadOnly(const std::string& path) = 0;
    /// Owner read/write (and search on folders).
    virtual bool setCustomPermissions(const std::string& path) = 0;
    /// Marks the sync folder for the desktop's shell, so that it reads the
    /// folder's desktop.ini (the system attribute, others kept). True where the
    /// system has no such mark.
    virtual bool markShellFolder(const std::string& folder) = 0;
    /// Adds the hidden attribute, others kept. True where hiding is a matter of
    /// the name alone (a leading ".").
    virtual bool hideFile(const std::string& path) = 0;

    /// Replaces path with content through a temporary file in the same folder and
    /// a rename, both synced: a crash leaves the old file or the new one, never a
    /// torn one. A replaced file keeps its mode; a new one is owner-only.
    virtual bool replaceFile(const std::string& path, const std::string& content) = 0;

    /// True when another program holds a write lock on the file. Tested through a
    /// read-only open and a lock query, so directory watchers see nothing.
    virtual bool isWriteLocked(const std::string& path) = 0;

    /// Kind, size, modification time and owner-write state of the entry itself,
    /// in one system call: the scan's look at every file. False when it does not
    /// exist (kind Missing) or cannot be examined (kind Unknown).
    virtual bool entryInfo(const std::string& path, EntryInfo& info) = 0;
    /// The entries of a folder (no "." or ".."), each with the kind the listing
    /// itself gives, often without a look at the entry. False when path is no
    /// folder or the listing failed anywhere: a partial list would read as
    /// deletions.
    virtual bool listFolder(const std::string& path, std::vector<ListedEntry>& entries) = 0;

    /// Makes the names in a folder durable (after renames into it).
    virtual bool syncFolder(const std::string& path) = 0;
    /// Readies source for an installMove over target ahead of time: gives it
    /// target's permissions and lets prepare set its attributes and time. The
    /// install of a readied file is then given a prepare that does nothing.
    virtual bool readyInstall(const std::string& source, const std::string& target,
                              const std::function<void(const std::string&)>& prepare) = 0;
    /// Starts writing a file's cached content to disk without waiting for it: a
    /// later sync of a large file then finds most of it written.
    virtual void startWriteback(const std::string& path) = 0;
    /// Makes the content and attributes of many files durable at once: the
    /// writing of all starts before any is waited for, so that they share the
    /// disk's flushes. False when any could not be synced.
    virtual bool syncFiles(const std::vector<std::string>& paths) = 0;

    /// A new recursive watcher of a folder tree.
    virtual std::unique_ptr<DirectoryWatcher> createDirectoryWatcher() = 0;

    /// Copies source into a fresh temporary file in target's folder, lets prepare
    /// set its attributes and time, syncs it and renames it over target: target
    /// is at every moment the old file or the complete new one. The copy must
    /// have expectedSize bytes, and target be what expect says right before the
    /// rename (nothing there is then kept so by a rename that never replaces).
    /// False with error set on any failure, which removes the temporary file
    /// and leaves target as it was.
    virtual bool installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                             const std::function<void(const std::string&)>& prepare, std::string& error,
                             const InstallTarget& expect = InstallTarget()) = 0;
    /// As installCopy, but moves source into place when both are on one file
    /// system (source itself is prepared, synced and renamed over target); copies
    /// otherwise. Source is gone after success and untouched in content after a
    /// failure. The new name is durable only after syncFolder of target's folder,
    /// so that many installs into one folder share one folder sync.
    virtual bool installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                             const std::function<void(const std::string&)>& prepare, std::string& error,
                             const InstallTarget& expect = InstallTarget()) = 0;
    /// As installMove for a source that readyInstall readied (with the same
    /// prepare) and syncFiles made durable since: it is neither prepared nor
    /// synced a second time, unless target's permissions changed in between and
    /// had to be taken again. A copy to another file system is prepared as usual.
    virtual bool installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                const std::function<void(const std::string&)>& prepare, std::string& error,
                                const InstallTarget& expect = InstallTarget()) = 0;

    /// Moves a file or a folder (with its content) to the desktop's trash, from
    /// where the user can restore it with the file manager. False with error set
    /// when the trash cannot take it: the item then stays where it was, it is
    /// never removed instead.
    virtual bool moveToTrash(const std::string& path, std::string& error) = 0;

    /// Opens a URL or a folder with the desktop's default handler, without a shell.
    virtual bool launch(const std::string& urlOrPath) = 0;

    /// Lowest scheduling priority for the calling thread (background scans).
    virtual bool setCurrentThreadLowestPriority() = 0;

    /// Reads the local time zone once for the whole run, where the C library
    /// would look at the zone file again for every local time (every log line).
    /// Changes only the process's environment: call before any thread starts.
    virtual void settleLocalTimeZone() = 0;

    /// Per-user protection of secrets kept on disk. protectData gives a text form
    /// that only this user on this machine can turn back; unprotectData refuses
    /// anything it did not produce.
    virtual bool protectData(const std::string& plain, std::string& protectedText) = 0;
    virtual bool unprotectData(const std::string& protectedText, std::string& plain) = 0;

    /// What a text that storeSecret gave (or an older client stored) is.
    enum class SecretForm
    {
        Plain,   ///< none of ours: an older client stored the value as it is
        Local,   ///< protectData's form
        Keyring  ///< a reference to an item of the desktop's keyring
    };
    /// Whether the desktop's keyring answers now (storeSecret would use it).
    virtual bool secretKeyringAvailable() = 0;
    /// Keeps a named credential: in the desktop's keyring when one answers and
    /// takes it, stored then being only a reference to the item; otherwise in
    /// protectData's form. name must be unique to the caller's store, so that
    /// two stores of one user never share an item.
    virtual bool storeSecret(const std::string& name, const std::string& plain, std::string& stored) = 0;
    /// The value behind a Local or Keyring text. False, plain empty, when it
    /// cannot be had (no keyring now, the item or the key gone).
    virtual bool readSecret(const std::string& stored, std::string& plain) = 0;
    /// Removes the keyring item behind a Keyring text; true when none is left
    /// (always for the other forms).
    virtual bool removeSecret(const std::string& stored) = 0;
    virtual SecretForm secretForm(const std::string& stored) = 0;

    /// Per-user folder for run-time files such as locks (Linux: XDG_RUNTIME_DIR);
    /// empty when the system offers none (Windows).
    virtual std::string runtimePath() = 0;
    /// Places a link at linkPath that opens target, a folder (the desktop's folder
    /// shortcut). False when it cannot be made; an existing entry is not replaced.
    virtual bool createFolderLink(const std::string& target, const std::string& linkPath) = 0;
};

} // namespace Nobrel::Platform
