/*
 * Declares the Windows implementation of the FileSystem interface, which callers use through the
 * base class without seeing a Windows type. Three helper objects held by value carry the work, so
 * an instance needs no setup or teardown of its own.
 */
#pragma once

#include "platform/FileSystem.h"
#include "platform/WindowsFileInstall.h"
#include "platform/WindowsFiles.h"
#include "platform/WindowsTrash.h"

namespace Nobrel::Platform {

/// The real file system on Windows: each call goes to the Windows code that does
/// it (WindowsFiles, WindowsFileInstall, WindowsTrash). Stateless; safe for
/// concurrent use.
class WindowsFileSystem : public FileSystem
{
public:
    char separator() const override;

    bool entryInfo(const std::string& path, EntryInfo& info) override;
    bool targetInfo(const std::string& path, EntryInfo& info) override;
    // All or nothing: a listing that breaks off midway returns false with entries emptied.
    bool listFolder(const std::string& path, std::vector<ListedEntry>& entries) override;
    // Microseconds since 1970, rounded down from 100 ns ticks: 15 ticks after the epoch give 1, 15
    // ticks before it give -2.
    bool getModifiedTime(const std::string& path, std::int64_t& micros) override;
    bool isHidden(const std::string& path) override;
    bool isReadOnly(const std::string& path) override;
    bool isExecutable(const std::string& path) override;
    bool isWriteLocked(const std::string& path) override;
    bool canRead(const std::string& path) override;
    std::unique_ptr<std::istream> openRead(const std::string& path) override;

    bool setModifiedTime(const std::string& path, std::int64_t micros) override;
    // Changes nothing: true for an ordinary file, false for a folder, a link or a missing path.
    // isExecutable stays false afterwards.
    bool setExecutable(const std::string& path) override;
    bool clearReadOnly(const std::string& path) override;
    bool setCustomPermissions(const std::string& path) override;
    bool createFolder(const std::string& path) override;
    bool rename(const std::string& from, const std::string& to) override;
    // A path that is already gone counts as success; a read-only file or a folder with something
    // in it fails.
    bool remove(const std::string& path) override;
    bool moveToTrash(const std::string& path, std::string& error) override;
    bool replaceFile(const std::string& path, const std::string& content) override;

    bool readyInstall(const std::string& source, const std::string& target,
                      const std::function<void(const std::string&)>& prepare) override;
    bool syncFiles(const std::vector<std::string>& paths) override;
    bool syncFolder(const std::string& path) override;
    // Default arguments follow the static type of the call: through a FileSystem reference the
    // base's default applies, so keep the two alike.
    bool installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                     const std::function<void(const std::string&)>& prepare, std::string& error,
                     const InstallTarget& expect = InstallTarget()) override;
    bool installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                     const std::function<void(const std::string&)>& prepare, std::string& error,
                     const InstallTarget& expect = InstallTarget()) override;
    bool installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                        const std::function<void(const std::string&)>& prepare, std::string& error,
                        const InstallTarget& expect = InstallTarget()) override;

private:
    WindowsFiles _files;
    // Holds a WindowsFiles of its own besides _files; with no state in either, the two cannot
    // drift apart.
    WindowsFileInstall _install;
    WindowsTrash _trash;
};

} // namespace Nobrel::Platform
