#pragma once

#include <string>

namespace Nobrel::Sync {

/// Makes a folder the sync folder on disk (the folder itself, its "desktop.ini"
/// and "sync.ico", the desktop link "NobrelSync") and copies a sync folder's
/// content to a new place. GUI thread only; the worker must be stopped while a
/// folder is copied.
class SyncFolderPreparation
{
public:
    static const char* const DESKTOP_INI;
    static const char* const ICON_FILE;
    static const char* const LINK_NAME;

    /// Creates the folder when missing (owner access on what it creates), writes
    /// "desktop.ini" unless it exists (an existing one means the folder was
    /// prepared before: nothing more is done), copies the program's "sync.ico" and
    /// places the desktop link. With replaceShortcut an old link at the link's
    /// place is removed first. False when the folder or desktop.ini cannot be made.
    static bool prepareSyncFolder(const std::string& folder, const std::string& programFolder,
                                  bool replaceShortcut);

    /// A link to targetFolder at shortcutPath; false when it cannot be made.
    /// description is what a desktop would show for it (links on Linux carry none).
    static bool createFolderShortcut(const std::string& targetFolder, const std::string& shortcutPath,
                                     const std::string& description);

    /// Copies source, a folder, as a folder of the same name into
    /// destinationParent, with every file's modification time; "desktop.ini" and
    /// "sync.ico" are left out, symbolic links are not followed and a file already
    /// at the destination is kept. A source that is a file is copied into
    /// destinationParent. False when the source is missing, the destination lies
    /// inside the source, or a folder cannot be created.
    static bool copyFolderTree(const std::string& source, const std::string& destinationParent);

    /// The desktop link's path: the desktop folder + "NobrelSync".
    static std::string shortcutPath();
};

} // namespace Nobrel::Sync
