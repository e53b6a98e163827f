#pragma once

#include <string>

namespace Nobrel::Sync {

/// The per-user list of programs started at log-on, one named value each.
/// On Windows it is the registry key
/// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run and its
/// string values; folder() is the key's path and entryPath(NAME) the value's.
/// On Linux it is XDG autostart: the value "NAME" is the desktop entry
/// NAME.desktop in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) and
/// its data is the entry's Exec line; the value exists when the file does.
/// Lives for one operation. GUI thread only.
class RegistryKey
{
public:
    /// Opens the Run key or the autostart folder, creating it when missing;
    /// unusable on failure.
    RegistryKey();
    /// An explicit autostart folder (tests). On Windows the text names a key
    /// below HKEY_CURRENT_USER\Software\NobrelSync-Test, never the Run key.
    explicit RegistryKey(const std::string& folder);
    virtual ~RegistryKey();

    bool isUsable() const { return _usable; }
    const std::string& folder() const { return _folder; }
    /// The entry file of a value (on Windows the value's registry path).
    std::string entryPath(const std::string& name) const;

    /// Sets out to def, then to the value's data when it exists; true when read.
    bool readString(const std::string& name, std::string& out, const std::string& def) const;
    /// Writes the value; data with a line break is refused (it would end the line).
    bool writeString(const std::string& name, const std::string& data);
    /// Removes the value; a missing one is no error.
    void deleteValue(const std::string& name);

    /// The quoted form of a program path for the start command: in double quotes,
    /// on Linux with the characters the desktop entry format reserves escaped.
    static std::string quoteProgramPath(const std::string& path);

    static const char* const VALUE_NAME;
    static const char* const NOT_FOUND;

private:
    void open();

    std::string _folder;
    bool _usable = false;
};

/// Whether start at log-on is switched on ("NobrelSync" exists).
bool isRunAtStartup();
/// Switches start at log-on: the quoted path of the running program, or none.
void setRunAtStartup(bool enable);
/// Whether the installer asked the user about the start at log-on, so that the
/// program's first start leaves the answer alone. On Windows the installer
/// notes it as the value "StartAtLogOnChosen" of HKEY_CURRENT_USER\Software\NobrelSync
/// (testKey: of that test key below HKEY_CURRENT_USER\Software\NobrelSync-Test);
/// Linux packages ask nothing.
bool startAtLogOnChosenAtInstall(const std::string& testKey = "");

} // namespace Nobrel::Sync
