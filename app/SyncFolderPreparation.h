#pragma once

#include "local/SyncFolderMark.h"

#include <string>

namespace Nobrel::Sync {

class FSSyncDB;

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

    /// Makes sure the sync folder is the prepared one before syncing starts, and
    /// gives its state. A folder that carries its mark is prepared as usual; any
    /// folder is prepared and marked while nothing was synced yet (no live
    /// record: nothing can read as deleted), and so is a folder prepared before
    /// folders carried marks (its desktop.ini, no id stored). A folder that lost
    /// its mark, or went missing, while records exist is left as it is: the
    /// worker pauses and says why. False only when preparing failed.
    static bool prepareForSync(const std::string& folder, const std::string& programFolder, FSSyncDB& db,
                               SyncFolderMark::State& state);
    /// Prepares folder (creating it when missing) and marks it as the sync
    /// folder of db under a new id. False when either cannot be done.
    static bool prepareAndMark(const std::string& folder, const std::string& programFolder, FSSyncDB& db,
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
    /// Copies what source holds into destination (an existing folder), with every
    /// file's modification time; "desktop.ini", "sync.ico", the folder's mark,
    /// links and special files are left out, and nothing at the destination is
    /// overwritten. False at the first item that cannot be copied (error says
    /// which), and when one folder lies inside the other.
    static bool copyFolderContent(const std::string& source, const std::string& destination, std::string& error);

    /// Whether inner is outer or lies inside it, after making both absolute and
    /// normal (links of existing parts resolved).
    static bool isSameOrInside(const std::string& inner, const std::string& outer);
    /// Whether a folder holds nothing but a prepared folder's decorations (or
    /// does not exist).
    static bool isEmptyFolder(const std::string& folder);

    /// The desktop link's path: the desktop folder + "NobrelSync".
    static std::string shortcutPath();
};

} // namespace Nobrel::Sync
