/*
 * Works out paths for the client's data, its synchronised files and its configuration file.
 * Nothing is created here; the callers make the folders. An override passes through resolve, while
 * configFolder chooses between two candidates by looking at the disk.
 */
#include "app/DataLocations.h"

#include "app/ClientConfigFile.h"
#include "platform/Platform.h"
#include "support/Util.h"
#include "platform/PathText.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <filesystem>

namespace Nobrel::Sync {

const char* const DataLocations::DEFAULT_MARKER = "DEFAULT";

// With "/home/u/app" as the application data folder and "/" as separator this gives
// "/home/u/app/NobrelSyncData/client".
std::string DataLocations::defaultDataFolder()
{
    std::string base;
    Util::addEndingSeparator(Platform::Platform::instance().appDataPath(), base);
    return base + "NobrelSyncData" + Platform::Platform::instance().pathSeparator() + "client";
}

std::string DataLocations::defaultSyncFolder()
{
    std::string base;
    Util::addEndingSeparator(Util::getUserHomePath(), base);
    return base + "NobrelSync";
}

std::string DataLocations::resolve(const std::string& value, const std::string& defaultPath)
{
    // Lower-case "default" is not the marker and would be used as a folder name.
    if (!value.empty() && value != DEFAULT_MARKER)
        return value;
    return defaultPath;
}

std::string DataLocations::configFolder(const std::string& programFolder)
{
    return configFolder(programFolder, Platform::Platform::instance().userConfigPath());
}

std::string DataLocations::configFolder(const std::string& programFolder, const std::string& userFolder)
{
    std::string userFile;
    Util::addEndingSeparator(userFolder, userFile);
    userFile += ClientConfigFile::FILE_NAME;
    std::error_code ec;
    // An error while looking counts as no file, and the program folder gets its turn.
    if (std::filesystem::is_regular_file(Platform::pathOf(userFile), ec))
        return userFolder;
    // By the permission bits, also for root: a program folder made read-only
    // (or one of the system's, owned by root, for other users) is not ours to write.
    try
    {
        Poco::File folder(programFolder);
        // The empty name is ruled out before the disk is asked. A folder that does not exist makes
        // isDirectory throw, which also ends at the user's folder.
        if (!programFolder.empty() && folder.isDirectory() && folder.canWrite())
            return programFolder;
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::get("root").warning("Unable to examine the program folder " + programFolder + ": " +
                                          e.displayText());
    }
    return userFolder;
}

} // namespace Nobrel::Sync
