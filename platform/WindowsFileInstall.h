#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Nobrel::Platform {

/// Putting downloaded files in place on Linux: a synced temporary file (or the
/// download itself) renamed over the target, the target checked right before
/// the rename, and the syncs that make it durable. See the install calls of
/// Platform for the contract of each.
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
    bool syncFolder(const std::string& path) const;
    bool syncFiles(const std::vector<std::string>& paths) const;
    void startWriteback(const std::string& path) const;

private:
    /// installMove and installReadied (readied: source is prepared and durable).
    bool moveIntoPlace(const std::string& source, const std::string& target, std::int64_t expectedSize,
                       const std::function<void(const std::string&)>& prepare, bool readied, std::string& error,
                       const InstallTarget& expect) const;
};

} // namespace Nobrel::Platform
