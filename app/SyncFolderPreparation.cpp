#include "app/SyncFolderPreparation.h"

#include "platform/Platform.h"
#include "support/Util.h"

#include <Poco/Logger.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace Nobrel::Sync {

const char* const SyncFolderPreparation::DESKTOP_INI = "desktop.ini";
const char* const SyncFolderPreparation::ICON_FILE = "sync.ico";
const char* const SyncFolderPreparation::LINK_NAME = "NobrelSync";

namespace {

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
    fs::path absolute = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec)
        absolute = fs::absolute(path).lexically_normal();
    std::string text = absolute.string();
    while (text.size() > 1 && text.back() == fs::path::preferred_separator)
        text.pop_back();
    return fs::path(text);
}

bool isSameOrInside(const fs::path& inner, const fs::path& outer)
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

bool copyFileWithTime(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
    {
        // Never overwrite: the file at the new place exists nowhere else, while
        // the source stays in the old folder.
        Poco::Logger::get("Sync").warning("Keeping existing " + target.string() + " instead of copying over it");
        return true;
    }
    if (!fs::copy_file(source, target, fs::copy_options::none, ec))
    {
        Poco::Logger::get("Sync").error("Unable to copy " + source.string() + " : " + ec.message());
        return false;
    }
    Platform::Platform& platform = Platform::Platform::instance();
    std::int64_t micros = 0;
    if (platform.getModifiedTime(source.string(), micros))
        platform.setModifiedTime(target.string(), micros);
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

bool SyncFolderPreparation::prepareSyncFolder(const std::string& folder, const std::string& programFolder,
                                              bool replaceShortcut)
{
    try
    {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
        {
            fs::create_directories(folder, ec);
            if (!fs::is_directory(folder, ec))
                return false;
            Util::setCustomPermissions(folder, true);
        }
        // The folder's system attribute has no counterpart here: desktop.ini alone
        // marks a prepared folder.

        const std::string iniPath = join(folder, DESKTOP_INI);
        if (fs::exists(fs::symlink_status(iniPath, ec)))
            return true;

        {
            std::ofstream ini(iniPath, std::ios::out | std::ios::trunc | std::ios::binary);
            if (!ini)
                return false;
            ini << "[.ShellClassInfo]\n"
                << "IconFile=" << ICON_FILE << "\n"
                << "IconIndex=0\n"
                << "InfoTip=Nobrel Sync Folder. Contents of this folder will be synced with your Nobrel Sync Server.\n";
            ini.close();
            if (!ini)
                return false;
        }

        std::string programBase;
        Util::addEndingSeparator(programFolder, programBase);
        const std::string icon = programBase + ICON_FILE;
        if (fs::is_regular_file(icon, ec))
            fs::copy_file(icon, join(folder, ICON_FILE), fs::copy_options::overwrite_existing, ec);

        const std::string link = shortcutPath();
        // Only a link is removed: a real folder of that name on the desktop is the user's.
        if (replaceShortcut && fs::is_symlink(fs::symlink_status(link, ec)))
            fs::remove(link, ec);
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
        const fs::file_status status = fs::symlink_status(source, ec);
        if (!fs::exists(status))
            return false;
        if (!fs::is_directory(status))
            return copyFileWithTime(source, fs::path(destinationParent) / fs::path(source).filename());

        std::string last;
        std::string parent;
        Util::splitFolder(source, last, parent);
        // A copy into itself would walk the folders it just made, without end.
        if (isSameOrInside(normalFolder(join(destinationParent, last)), normalFolder(source)))
        {
            Poco::Logger::get("Sync").error("Refusing to copy " + source + " into itself");
            return false;
        }

        struct Pending
        {
            std::string name;
            fs::path sourcePath;
            fs::path receiver;
        };
        std::deque<Pending> pending{{last, fs::path(source), fs::path(destinationParent)}};
        while (!pending.empty())
        {
            Pending folder = pending.front();
            pending.pop_front();
            const fs::path target = folder.receiver / folder.name;
            if (!fs::is_directory(target, ec))
            {
                fs::create_directory(target, ec);
                if (!fs::is_directory(target, ec))
                    return false;
            }
            for (const fs::directory_entry& entry : fs::directory_iterator(folder.sourcePath))
            {
                const fs::file_status entryStatus = entry.symlink_status();
                const std::string name = entry.path().filename().string();
                if (fs::is_directory(entryStatus))
                    pending.push_back({name, entry.path(), target});
                else if (fs::is_regular_file(entryStatus) && name != DESKTOP_INI && name != ICON_FILE)
                    copyFileWithTime(entry.path(), target / name);
            }
        }
        return true;
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("Sync").error("Unable to copy " + source + " : " + e.what());
        return false;
    }
}

} // namespace Nobrel::Sync
