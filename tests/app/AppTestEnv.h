#pragma once

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>

namespace Nobrel::Test {

/// A private world for one client: home (with a Desktop folder), application
/// data, run-time and configuration folders in a temporary folder, selected
/// through the environment; the working folder is restored afterwards.
class AppTestEnv
{
public:
    AppTestEnv();
    ~AppTestEnv();
    AppTestEnv(const AppTestEnv&) = delete;
    AppTestEnv& operator=(const AppTestEnv&) = delete;

    std::string path(const std::string& relative) const { return _dir.file(relative); }
    std::string home() const { return path("home"); }
    std::string appData() const { return path("appdata"); }
    std::string runtime() const { return path("run"); }
    std::string xdgConfig() const { return path("xdgconfig"); }
    std::string configDir() const { return path("config"); }
    std::string configFile() const { return path("config/syncclientconfig.xml"); }
    std::string desktopLink() const { return home() + "/Desktop/NobrelSync"; }
    std::string defaultDataFolder() const { return appData() + "/NobrelSyncData/client"; }
    std::string defaultSyncFolder() const { return home() + "/NobrelSync"; }

private:
    TempDir _dir;
    std::string _oldWorkingDir;
    std::unique_ptr<ScopedEnv> _home, _appData, _runtime, _xdgConfig, _xdgData;
};

/// Modification time of a file in microseconds since 1970.
std::int64_t modifiedMicros(const std::string& path);
/// Sets the modification time of a file (microseconds since 1970).
void setModifiedMicros(const std::string& path, std::int64_t micros);

} // namespace Nobrel::Test
