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
};

} // namespace Nobrel::Sync
