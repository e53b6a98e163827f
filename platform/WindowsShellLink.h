#pragma once

#include <string>

namespace Nobrel::Platform {

/// The desktop's folder shortcut: a shell link (.lnk) made through IShellLinkW,
/// saved through IPersistFile under a temporary name beside it and renamed into
/// place by a rename that never replaces, so that an entry made meanwhile is
/// kept and nobody sees a half-written link.
///
/// Stateless; safe for concurrent use (each call initialises COM for itself).
class WindowsShellLink
{
public:
    /// A shortcut at linkPath (".lnk" added when missing) that opens the folder
    /// target, with description as its tooltip. False when it cannot be made; an
    /// existing entry is not replaced.
    bool createFolderLink(const std::string& target, const std::string& linkPath,
                          const std::string& description = "Sync Folder") const;
};

} // namespace Nobrel::Platform
