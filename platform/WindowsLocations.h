#pragma once

#include <string>

namespace Nobrel::Platform {

/// Where things are on Windows: the program, the user's profile and desktop, the
/// roaming and local application-data folders and the computer's name. Known
/// folders come from the shell (SHGetKnownFolderPath), so that a desktop moved
/// to another drive or redirected by policy is found where it is. Nothing is
/// cached: every call asks again (tests change the environment).
///
/// Stateless; safe for concurrent use as long as nobody changes the environment
/// at the same time. An empty answer means the system could not say.
class WindowsLocations
{
public:
    /// The running program's path, without a "\\?\" prefix.
    std::string executablePath() const;
    bool setWorkingDirectory(const std::string& dir) const;
    /// The profile folder (FOLDERID_Profile), else USERPROFILE.
    std::string homePath() const;
    /// FOLDERID_Desktop, else the profile's "Desktop".
    std::string desktopPath() const;
    /// APPDATA when set, else the roaming application-data folder
    /// (FOLDERID_RoamingAppData).
    std::string appDataPath() const;
    /// LOCALAPPDATA\NobrelSync, the known folder when that variable is unset:
    /// local, not roaming, as the configuration names folders of this computer;
    /// and apart from the data folder, which lives under the roaming one.
    std::string userConfigPath() const;
    /// The DNS host name (the name without its domain), else the NetBIOS name.
    std::string nodeName() const;
    /// Always empty: Windows has no per-user folder for run-time files, and the
    /// single-instance lock is a named object of the session anyway.
    std::string runtimePath() const;
};

} // namespace Nobrel::Platform
