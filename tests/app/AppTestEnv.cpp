/*
 * Points the process's environment variables at folders inside a temporary directory for the life
 * of one AppTestEnv, and reads and sets file times through the platform layer.
 */
#include "tests/app/AppTestEnv.h"

#include "platform/Platform.h"

#include <filesystem>

namespace Nobrel::Test {

AppTestEnv::AppTestEnv()
{
    _oldWorkingDir = std::filesystem::current_path().string();
    std::filesystem::create_directories(home() + "/Desktop");
    std::filesystem::create_directories(runtime());
    _home = std::make_unique<ScopedEnv>("HOME", home());
    _appData = std::make_unique<ScopedEnv>("APPDATA", appData());
    _runtime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime());
    _xdgConfig = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", xdgConfig());
    _xdgData = std::make_unique<ScopedEnv>("XDG_DATA_HOME", path("xdgdata"));
}

AppTestEnv::~AppTestEnv()
{
    // The error_code form keeps the destructor from throwing if the old folder is gone. Members
    // are destroyed after this body, so the process leaves the temporary folder first.
    std::error_code ec;
    std::filesystem::current_path(_oldWorkingDir, ec);
}

std::int64_t modifiedMicros(const std::string& path)
{
    std::int64_t micros = 0;
    Platform::Platform::instance().getModifiedTime(path, micros);
    return micros;
}

void setModifiedMicros(const std::string& path, std::int64_t micros)
{
    Platform::Platform::instance().setModifiedTime(path, micros);
}

} // namespace Nobrel::Test
