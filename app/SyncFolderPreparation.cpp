/*
 * Turns a folder into the sync folder on disk and copies its content to another place. Control
 * enters before syncing at prepareForSync, which compares the folder's mark with the id kept in
 * the database and then prepares the folder, marks it anew or leaves it alone. The copying
 * functions share one helper for single files and one for comparing paths, so a copy never
 * replaces a file and never walks into itself. No state is held in memory: it lies in the folder
 * and in the database. Failures come back as false, partly with a text or a log entry.
 */
#include "app/SyncFolderPreparation.h"

#include "local/FSSyncDB.h"
#include "platform/Platform.h"
#include "support/Util.h"
#include "platform/PathText.h"

#include <Poco/Logger.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace Nobrel::Sync {

// copyFolderContent and isEmptyFolder compare entry names with DESKTOP_INI and ICON_FILE exactly,
// letter case included. After changing either one, the files of folders prepared before would
// count as the user's own: they would be copied, and such a folder would no longer be empty.
const char* const SyncFolderPreparation::DESKTOP_INI = "desktop.ini";
const char* const SyncFolderPreparation::ICON_FILE = "sync.ico";
const char* const SyncFolderPreparation::LINK_NAME = "NobrelSync";

namespace {

// Paths are UTF-8 text; these read and give them as such on every system.
fs::path P(const std::string& text)
{
    return Platform::pathOf(text);
}

std::string T(const fs::path& path)
{
    return Platform::textOf(path);
}

std::string join(const std::string& folder, const std::string& name)
{
    std::string result;
    Util::addEndingSeparator(folder, result);
    return result + name;
}

/// Lexically normal absolute form, without a trailing separator, for comparing
/// folders that were named differently.
fs::path normalFolder(const std::string& path)
{
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and only tidies the
    // rest, so a destination that is not made yet can be compared too.
    fs::path absolute = fs::weakly_canonical(fs::absolute(P(path)), ec);
    if (ec)
        absolute = fs::absolute(P(path)).lexically_normal();
    std::string text = T(absolute);
    // A trailing separator would give the path an empty last element, which matches no folder
    // name, so "/a/b/" would not be found to contain "/a/b/c". The size check keeps the root "/"
    // from becoming empty.
    while (text.size() > 1 && text.back() == fs::path::preferred_separator)
        text.pop_back();
    return P(text);
}

// Compares whole path elements, not text: "/home/sync2" is not inside "/home/sync" because "sync2"
// differs from "sync". When outer runs out first the answer is true, which covers equal paths as
// well. Both paths must have gone through normalFolder.
bool pathIsSameOrInside(const fs::path& inner, const fs::path& outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
    {
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

bool copyFileWithTime(const fs::path& source, const fs::path& target, std::string& error)
{
    std::error_code ec;
    // symlink_status does not follow links, so even a link that leads nowhere counts as an
    // existing target. Keeping what is there is a success, and the caller goes on with the next
    // file.
    if (fs::exists(fs::symlink_status(target, ec)))
    {
        // Never overwrite: the file at the new place exists nowhere else, while
        // the source stays in the old folder.
        Poco::Logger::get("Sync").warning("Keeping existing " + T(target) + " instead of copying over it");
        return true;
    }
    if (!fs::copy_file(source, target, fs::copy_options::none, ec))
    {
        error = "unable to copy " + T(source) + ": " + ec.message();
        Poco::Logger::get("Sync").error("Unable to copy " + T(source) + " : " + ec.message());
        return false;
    }
    // The copy gets a new modification time of its own, so the source's is set after copying. This
    // is best effort: a time that cannot be read or set does not fail the copy.
    Platform::Platform& platform = Platform::Platform::instance();
    std::int64_t micros = 0;
    if (platform.getModifiedTime(T(source), micros))
        platform.setModifiedTime(T(target), micros);
    return true;
}

} // namespace

std::string SyncFolderPreparation::shortcutPath()
{
    return join(Util::getDesktopPath(), LINK_NAME);
}

bool SyncFolderPreparation::createFolderShortcut(const std::string& targetFolder, const std::string& shortcutPath,
                                                 const std::string& description)
{
    return Platform::Platform::instance().createFolderLink(targetFolder, shortcutPath);
}

// The order matters: desktop.ini is written before the icon and the link, and its presence ends
// later calls early. Icon and link are best effort; when they fail the result is still true, and a
// later call does not try them again while desktop.ini exists.
bool SyncFolderPreparation::prepareSyncFolder(const std::string& folder, const std::string& programFolder,
                                              bool replaceShortcut)
{
    try
    {
        std::error_code ec;
        if (!fs::is_directory(P(folder), ec))
        {
            fs::create_directories(P(folder), ec);
            // The folder itself is checked again instead of the result of create_directories,
            // which is also false when there was nothing left to create. Permissions are then set
            // on a new folder alone; one that existed keeps its own.
            if (!fs::is_directory(P(folder), ec))
                return false;
            Util::setCustomPermissions(folder, true);
        }
        // The shell reads a folder's desktop.ini only when the folder is marked.
        Platform::Platform& platform = Platform::Platform::instance();
        platform.markShellFolder(folder);

        const std::string iniPath = join(folder, DESKTOP_INI);
        // A link named desktop.ini counts as existing even when it leads nowhere, so the
        // truncating stream below never writes through it to some other place.
        if (fs::exists(fs::symlink_status(P(iniPath), ec)))
            return true;

        {
            std::ofstream ini(P(iniPath), std::ios::out | std::ios::trunc | std::ios::binary);
            if (!ini)
                return false;
            ini << "[.ShellClassInfo]\n"
                << "IconFile=" << ICON_FILE << "\n"
                << "IconIndex=0\n"
                << "InfoTip=Nobrel Sync Folder. Contents of this folder will be synced with your Nobrel Sync Server.\n";
            // The text may sit in the stream's buffer until close, so a full disk can show only
            // here. Checking the stream after close catches that.
            ini.close();
            if (!ini)
                return false;
        }
        platform.hideFile(iniPath);

        std::string programBase;
        Util::addEndingSeparator(programFolder, programBase);
        const std::string icon = programBase + ICON_FILE;
        if (fs::is_regular_file(P(icon), ec) &&
            fs::copy_file(P(icon), P(join(folder, ICON_FILE)), fs::copy_options::overwrite_existing, ec))
            platform.hideFile(join(folder, ICON_FILE));

        const std::string link = shortcutPath();
        // Only a link is removed: a real folder of that name on the desktop is the user's.
        if (replaceShortcut && fs::is_symlink(fs::symlink_status(P(link), ec)))
            fs::remove(P(link), ec);
        createFolderShortcut(folder, link, "Sync Folder");
        return true;
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("Sync").error("Unable to prepare the sync folder " + folder + " : " + e.what());
        return false;
    }
}

bool SyncFolderPreparation::copyFolderTree(const std::string& source, const std::string& destinationParent)
{
    try
    {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(P(source), ec);
        if (!fs::exists(status))
            return false;
        std::string error;
        if (!fs::is_directory(status))
            return copyFileWithTime(P(source), P(destinationParent) / P(source).filename(), error);

        std::string last;
        std::string parent;
        Util::splitFolder(source, last, parent);
        const fs::path target = P(destinationParent) / P(last);
        // A copy into itself would walk the folders it just made, without end.
        if (isSameOrInside(T(target), source))
        {
            Poco::Logger::get("Sync").error("Refusing to copy " + source + " into itself");
            return false;
        }
        if (!fs::is_directory(target, ec))
        {
            fs::create_directory(target, ec);
            if (!fs::is_directory(target, ec))
                return false;
        }
        // The check made there is wider and also refuses a source inside the target:
        // "/b/sync/sync" copied into "/b" has the target "/b/sync", which holds the source.
        return copyFolderContent(source, T(target), error);
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("Sync").error("Unable to copy " + source + " : " + e.what());
        return false;
    }
}

// Walks the tree folder by folder from a queue. It stops at the first failure and leaves what was
// copied so far in place.
bool SyncFolderPreparation::copyFolderContent(const std::string& source, const std::string& destination,
                                              std::string& error)
{
    try
    {
        if (isSameOrInside(destination, source) || isSameOrInside(source, destination))
        {
            error = "one folder lies inside the other";
            return false;
        }
        std::error_code ec;
        // The second test follows links, so source may itself be a link to a folder. Links found
        // below it are still left out.
        if (!fs::is_directory(fs::symlink_status(P(source), ec)) && !fs::is_directory(P(source), ec))
        {
            error = source + " is not a folder";
            return false;
        }
        // A folder still to be read and its counterpart at the destination, which is created only
        // when the pair is taken from the queue.
        struct Pending
        {
            fs::path sourcePath;
            fs::path target;
        };
        // Folders are taken in the order they were found, so a parent is made before its
        // subfolders and create_directory needs to add only one level. Deep trees use no call
        // stack.
        std::deque<Pending> pending{{P(source), P(destination)}};
        // True only for the first folder: the mark is left out there, while a file of that name
        // further down is copied like any other. desktop.ini and sync.ico are left out at every
        // level.
        bool top = true;
        while (!pending.empty())
        {
            const Pending folder = pending.front();
            pending.pop_front();
            if (!fs::is_directory(folder.target, ec))
            {
                fs::create_directory(folder.target, ec);
                if (!fs::is_directory(folder.target, ec))
                {
                    error = "unable to create " + T(folder.target);
                    return false;
                }
            }
            fs::directory_iterator it(folder.sourcePath, ec);
            if (ec)
            {
                error = "unable to read " + T(folder.sourcePath) + ": " + ec.message();
                return false;
            }
            for (; it != fs::directory_iterator(); it.increment(ec))
            {
                const fs::file_status entryStatus = it->symlink_status(ec);
                const std::string name = T(it->path().filename());
                // entryStatus describes the entry itself, so a link to a folder matches neither
                // branch and cannot lead the walk out of the tree or in a circle. In the second
                // branch the copy is the last operand: it runs only for names that pass, and the
                // branch is entered only when it failed.
                if (fs::is_directory(entryStatus))
                    pending.push_back({it->path(), folder.target / P(name)});
                else if (fs::is_regular_file(entryStatus) && name != DESKTOP_INI && name != ICON_FILE &&
                         !(top && name == SyncFolderMark::FILE_NAME) &&
                         !copyFileWithTime(it->path(), folder.target / P(name), error))
                    return false;
            }
            // A failed increment also ends the loop, by making the iterator the end. Only ec tells
            // a listing that broke off from a complete one.
            if (ec)
            {
                error = "unable to read " + T(folder.sourcePath) + ": " + ec.message();
                return false;
            }
            top = false;
        }
        return true;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        Poco::Logger::get("Sync").error("Unable to copy " + source + " : " + e.what());
        return false;
    }
}

bool SyncFolderPreparation::isSameOrInside(const std::string& inner, const std::string& outer)
{
    return pathIsSameOrInside(normalFolder(inner), normalFolder(outer));
}

bool SyncFolderPreparation::isEmptyFolder(const std::string& folder)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(P(folder), ec)))
        return true;
    fs::directory_iterator it(P(folder), ec);
    // A folder that cannot be listed, or a path that is not a folder, counts as not empty, so
    // unseen content is not mistaken for free room.
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec))
    {
        const std::string name = T(it->path().filename());
        if (name != DESKTOP_INI && name != ICON_FILE && name != SyncFolderMark::FILE_NAME)
            return false;
    }
    // An error midway ends the loop like the last entry does, and is answered with false for the
    // same reason.
    return !ec;
}

bool SyncFolderPreparation::prepareAndMark(const std::string& folder, const std::string& programFolder,
                                           FSSyncDB& db, bool replaceShortcut)
{
    if (!prepareSyncFolder(folder, programFolder, replaceShortcut))
        return false;
    // The mark is written before the id is stored: when writing fails, the database keeps the id
    // it had and still refers to the earlier folder.
    const std::string id = SyncFolderMark::newId();
    if (!SyncFolderMark::write(folder, id))
    {
        Poco::Logger::get("Sync").error("Unable to mark the sync folder " + folder);
        return false;
    }
    return SyncFolderMark::storeId(db, id);
}

bool SyncFolderPreparation::prepareForSync(const std::string& folder, const std::string& programFolder,
                                           FSSyncDB& db, SyncFolderMark::State& state)
{
    using State = SyncFolderMark::State;
    Poco::Logger& log = Poco::Logger::get("Sync");
    const std::string stored = SyncFolderMark::storedId(db);
    state = SyncFolderMark::check(folder, stored);
    if (state == State::Ready)
    {
        // A folder can be Ready while the database holds no id. Its own id is then adopted, so
        // that later checks have one to compare with.
        if (stored.empty())
            SyncFolderMark::storeId(db, SyncFolderMark::readId(folder));
        return prepareSyncFolder(folder, programFolder, false);
    }
    // Nothing synced yet: nothing here can read as deleted. A failed count is
    // taken as records present.
    if (db.countLiveRecords() == 0)
    {
        if (!prepareAndMark(folder, programFolder, db, false))
            return false;
        // The state found above described the folder before it was marked, so it is read again for
        // the caller.
        state = SyncFolderMark::check(folder, SyncFolderMark::storedId(db));
        return true;
    }
    std::error_code ec;
    // A stored id rules this case out: the folder once had a mark and lost it, as when a disk is
    // not mounted and its bare mount point is seen. Marking that would make all recorded files
    // look deleted.
    if (state == State::Unmarked && stored.empty() &&
        fs::is_regular_file(fs::symlink_status(P(join(folder, DESKTOP_INI)), ec)))
    {
        // Prepared before folders carried marks: its desktop.ini says so.
        const std::string id = SyncFolderMark::newId();
        if (SyncFolderMark::write(folder, id) && SyncFolderMark::storeId(db, id))
            state = SyncFolderMark::check(folder, id);
        else
            log.error("Unable to mark the sync folder " + folder);
        // True even when marking failed: state then keeps its earlier value, and the caller has to
        // look at it as well as at the result.
        return true;
    }
    log.warning(SyncFolderMark::problemText(state, folder));
    return true;
}

} // namespace Nobrel::Sync
