#pragma once

#include <string>

namespace Nobrel::Platform { class FileSystem; }

namespace Nobrel::Sync {

class FSSyncDB;

/// The mark a prepared sync folder carries: a hidden file in its root that names
/// the folder's id, which the database keeps too. A root that is missing, or
/// lacks the mark (an empty mount point, a folder made anew, another client's
/// folder), is never scanned or applied to: read as it is, every synced file
/// would look deleted and the deletions would reach every computer.
///
/// Stateless; safe for concurrent use. Each call that looks at the folder has a
/// form that is given the file system to look through (the scan's); the other
/// uses the platform's.
class SyncFolderMark
{
public:
    /// The mark's file name in the sync folder's root; the scan never sends it.
    static const char* const FILE_NAME;
    /// Where the database keeps the id of the folder it was synced with.
    static const char* const CONFIG_KEY;
    static const char* const CONFIG_NAME;

    enum class State
    {
        Ready,     ///< a folder carrying the expected mark
        Missing,   ///< nothing at the path (an unmounted disk, a deleted folder)
        NotFolder, ///< something else than a folder at the path
        Unmarked,  ///< a folder without the mark (an empty mount point, a new folder)
        Foreign    ///< a folder marked for another sync set-up
    };

    /// The root's state; expectedId empty accepts any mark.
    static State check(const std::string& root, const std::string& expectedId);
    static State check(Platform::FileSystem& fileSystem, const std::string& root, const std::string& expectedId);
    /// The same against the id db keeps.
    static State check(const std::string& root, FSSyncDB& db);
    /// The id written in the root's mark; empty when there is none or it cannot be read.
    static std::string readId(const std::string& root);
    static std::string readId(Platform::FileSystem& fileSystem, const std::string& root);
    /// The id in a mark's text (what lies in the folder may be anything): the
    /// first "id=" line among the first eight, of at most 96 characters, no
    /// control characters; empty otherwise.
    static std::string idFromText(const std::string& text);
    /// Writes the mark with id into root (an existing folder), replacing one.
    static bool write(const std::string& root, const std::string& id);
    static bool write(Platform::FileSystem& fileSystem, const std::string& root, const std::string& id);
    /// Removes the mark (a folder that is no longer the sync folder). True when none is left.
    static bool remove(const std::string& root);
    static bool remove(Platform::FileSystem& fileSystem, const std::string& root);
    /// The id db keeps (empty when it never synced a marked folder).
    static std::string storedId(FSSyncDB& db);
    static bool storeId(FSSyncDB& db, const std::string& id);
    /// A new id.
    static std::string newId();

    /// What the tray and the command line show while the folder cannot be synced:
    /// a short status, and a notification that says what happened and the ways out.
    static std::string statusText(State state);
    static std::string problemText(State state, const std::string& root);
};

} // namespace Nobrel::Sync
