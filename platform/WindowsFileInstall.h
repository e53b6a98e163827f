#pragma once

#include "platform/Platform.h"
#include "platform/WindowsFiles.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Nobrel::Platform {

/// Putting downloaded files in place on Windows: a flushed temporary file (or
/// the download itself) moved over the target with MoveFileExW, the target
/// checked right before the move, and the flushes that make it durable. See the
/// install calls of Platform for the contract of each.
///
/// Where nothing may stand at the target, the move is made without
/// MOVEFILE_REPLACE_EXISTING, which fails on anything that appeared meanwhile.
/// A read-only target is never replaced, whatever the expectation: the install
/// fails (checked here too, not only left to Windows).
/// The new file takes the hidden, system and not-indexed attributes of the one
/// it replaces, as Linux gives it the old permissions.
///
/// The data is flushed before prepare runs: closing a handle that wrote may set
/// the write time again, which would undo the time prepare gives. What prepare
/// changes is metadata, which the file system journals in order with the move.
///
/// Stateless; safe for concurrent use. A failed install leaves the target as it
/// was and removes its temporary file; error says why.
class WindowsFileInstall
{
public:
    bool installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                     const std::function<void(const std::string&)>& prepare, std::string& error,
                     const InstallTarget& expect) const;
    bool installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                     const std::function<void(const std::string&)>& prepare, std::string& error,
                     const InstallTarget& expect) const;
    bool installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                        const std::function<void(const std::string&)>& prepare, std::string& error,
                        const InstallTarget& expect) const;
    bool readyInstall(const std::string& source, const std::string& target,
                      const std::function<void(const std::string&)>& prepare) const;
    /// FlushFileBuffers on the folder's handle (see WindowsFiles::flushFolder).
    bool syncFolder(const std::string& path) const;
    /// FlushFileBuffers on each, one after the other: Windows has no call that
    /// starts a flush without waiting for it. A read-only file cannot be flushed
    /// (no write access) and makes the result false.
    bool syncFiles(const std::vector<std::string>& paths) const;
    /// Nothing: Windows writes the cache behind on its own, and offers no call to
    /// start it early without waiting.
    void startWriteback(const std::string& path) const;

private:
    /// installMove and installReadied (readied: source is prepared and durable).
    bool moveIntoPlace(const std::string& source, const std::string& target, std::int64_t expectedSize,
                       const std::function<void(const std::string&)>& prepare, bool readied, std::string& error,
                       const InstallTarget& expect) const;
    /// Whether target is still what expect says; why not, in error.
    bool targetAsExpected(const std::string& target, const InstallTarget& expect, std::string& error) const;
    /// Gives the file at path the kept attributes of a file at target; changed
    /// tells whether anything had to change.
    bool takeTargetAttributes(const std::string& path, const std::string& target, bool* changed) const;

    WindowsFiles _files;
};

} // namespace Nobrel::Platform
