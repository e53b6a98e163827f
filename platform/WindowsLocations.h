#pragma once

#include <string>

namespace Nobrel::Platform {

/// Where things are on Linux: the program, the user's home and desktop, the XDG
/// base folders, the runtime folder and the computer's name. Nothing is cached:
/// every call reads the environment as it is then (tests change it).
///
/// Stateless; safe for concurrent use as long as nobody changes the environment
/// at the same time. An empty answer means the system could not say.
class WindowsLocations
{
public:
    std::string executablePath() const;
    bool setWorkingDirectory(const std::string& dir) const;
    /// HOME, else the password database's home folder.
    std::string homePath() const;
    /// XDG_DESKTOP_DIR from user-dirs.dirs (read as a file, never through a
    /// shell), default ~/Desktop.
    std::string desktopPath() const;
    /// APPDATA when set, else XDG_DATA_HOME (default ~/.local/share).
    std::string appDataPath() const;
    /// XDG_CONFIG_HOME/nobrelsync (default ~/.config/nobrelsync).
    std::string userConfigPath() const;
    std::string nodeName() const;
    /// XDG_RUNTIME_DIR when it is an absolute path, else empty.
    std::string runtimePath() const;

    /// XDG base folder from variable, or home + fallback when unset, empty or
    /// relative (relative values are invalid for XDG and ignored).
    std::string xdgBase(const char* variable, const std::string& fallback) const;
};

} // namespace Nobrel::Platform
