#include "app/DataLocations.h"

#include "platform/Platform.h"
#include "support/Util.h"

namespace Nobrel::Sync {

const char* const DataLocations::DEFAULT_MARKER = "DEFAULT";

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
    if (!value.empty() && value != DEFAULT_MARKER)
        return value;
    return defaultPath;
}

} // namespace Nobrel::Sync
