/*
 * Works out where the user's folders are from the environment, with the password database and
 * fixed defaults behind it. The XDG base folders share one lookup, which falls back to a place
 * below the home folder; the desktop is read from a settings file found through that same lookup.
 * Nothing is cached, so a change of the environment shows at the next call, and the folders
 * returned are not checked to exist.
 */
#include "platform/LinuxLocations.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <pwd.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Nobrel::Platform {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::string LinuxLocations::executablePath() const
{
    std::vector<char> buffer(512);
    while (buffer.size() <= 65536)
    {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        // readlink neither ends the text with a NUL nor reports truncation, so a full buffer may
        // hold a cut path: retry with twice the size, from 512 up to 65536.
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

bool LinuxLocations::setWorkingDirectory(const std::string& dir) const
{
    return !dir.empty() && ::chdir(dir.c_str()) == 0;
}

std::string LinuxLocations::homePath() const
{
    const std::string home = environment("HOME");
    if (!home.empty())
        return home;

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // ERANGE means the record did not fit. The strings of entry point into buffer, so pw_dir must
    // be copied out before buffer goes.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string LinuxLocations::xdgBase(const char* variable, const std::string& fallback) const
{
    const std::string value = environment(variable);
    // The XDG rules ignore a relative value. The fallback brings its own leading slash: "/home/a"
    // + "/.config".
    if (!value.empty() && value.front() == '/')
        return withoutTrailingSlashes(value);
    return homePath() + fallback;
}

namespace {

/// One value of user-dirs.dirs: "$HOME/yyy" (shell-escaped) or "/yyy". False for
/// anything else, which the file format does not allow.
bool parseUserDirValue(std::string raw, const std::string& home, std::string& path)
{
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r'))
        raw.pop_back();

    std::string value;
    if (!raw.empty() && raw.front() == '"')
    {
        std::size_t i = 1;
        bool closed = false;
        for (; i < raw.size(); ++i)
        {
            // A backslash makes the next character plain, so an escaped quote does not close the
            // value.
            if (raw[i] == '\\' && i + 1 < raw.size())
                value += raw[++i];
            else if (raw[i] == '"')
            {
                closed = true;
                break;
            }
            else
                value += raw[i];
        }
        // Text after the closing quote is refused: in "/a"b the quote is at index 3 and the size
        // is 5, so i + 1 falls short.
        if (!closed || i + 1 != raw.size())
            return false;
    }
    else
        value = raw;

    // Checking the character after the name keeps $HOMEX/a from matching; it then fails below for
    // want of a leading slash.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
        value = home + value.substr(5);
    else if (value.compare(0, 7, "${HOME}") == 0 && (value.size() == 7 || value[7] == '/'))
        value = home + value.substr(7);
    else if (value.empty() || value.front() != '/')
        return false;

    path = withoutTrailingSlashes(value);
    return true;
}

} // namespace

std::string LinuxLocations::desktopPath() const
{
    const std::string home = homePath();
    std::ifstream in(xdgBase("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
    const std::string key = "XDG_DESKTOP_DIR=";
    std::string desktop;
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line.compare(start, key.size(), key) != 0)
            continue;
        // Like the shell that normally reads it, the last assignment wins.
        std::string value;
        // A malformed line leaves the value of an earlier good one.
        if (parseUserDirValue(line.substr(start + key.size()), home, value))
            desktop = value;
    }
    return desktop.empty() ? home + "/Desktop" : desktop;
}

std::string LinuxLocations::appDataPath() const
{
    // APPDATA is taken as it stands, without the absolute path check or the slash trimming of
    // xdgBase.
    const std::string appData = environment("APPDATA");
    if (!appData.empty())
        return appData;
    return xdgBase("XDG_DATA_HOME", "/.local/share");
}

std::string LinuxLocations::userConfigPath() const
{
    return xdgBase("XDG_CONFIG_HOME", "/.config") + "/nobrelsync";
}

std::string LinuxLocations::nodeName() const
{
    struct utsname names;
    if (::uname(&names) != 0)
        return {};
    return names.nodename;
}

std::string LinuxLocations::runtimePath() const
{
    const std::string value = environment("XDG_RUNTIME_DIR");
    // Unlike xdgBase this has no fallback, so the caller must handle an empty result.
    if (value.empty() || value.front() != '/')
        return {};
    return withoutTrailingSlashes(value);
}

} // namespace Nobrel::Platform
