#pragma once

#include <string>

namespace Nobrel::Sync {

/// Where the client keeps its data and the synchronised files by default, and how
/// a configured location overrides that.
class DataLocations
{
public:
    /// The marker that selects the default location (exact, case-sensitive).
    static const char* const DEFAULT_MARKER;

    /// Application data folder + "NobrelSyncData" + "client".
    static std::string defaultDataFolder();
    /// Home folder + "NobrelSync".
    static std::string defaultSyncFolder();
    /// value when it is non-empty and not exactly "DEFAULT", else defaultPath.
    /// A configured value is used unchanged (no separator added or removed).
    static std::string resolve(const std::string& value, const std::string& defaultPath);

    /// The folder of "syncclientconfig.xml" when none is chosen: the user's
    /// configuration folder (userConfigPath) when it holds the file; else the
    /// program folder when it may be written; else the user's folder again.
    /// An installed program, a program in a build tree and a copied one thus
    /// share the file once it is in the user's folder.
    static std::string configFolder(const std::string& programFolder);
    /// The same with the user's folder given.
    static std::string configFolder(const std::string& programFolder, const std::string& userFolder);
};

} // namespace Nobrel::Sync
