#include "platform/WindowsLocations.h"

#include "platform/WindowsPath.h"

#include <vector>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace Nobrel::Platform {

namespace {

std::string environment(const wchar_t* name)
{
    std::vector<wchar_t> buffer(256);
    for (;;)
    {
        const DWORD n = ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            return WindowsPath::narrow(std::wstring(buffer.data(), n));
        // Too small: n is the size needed, terminator included.
        buffer.resize(n);
    }
}

std::string knownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    // KF_FLAG_DONT_VERIFY: the answer is where the folder belongs, even when it
    // has not been made yet; nothing is created behind the caller's back.
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::string result;
    if (SUCCEEDED(hr) && path)
        result = WindowsPath::narrow(path);
    ::CoTaskMemFree(path);
    return result;
}

/// "\\?\C:\x" -> "C:\x" and "\\?\UNC\s\x" -> "\\s\x": the rest of the program
/// handles plain paths and adds the prefix again where it calls the system.
std::wstring withoutLongPrefix(std::wstring path)
{
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':')
        return path.substr(4);
    return path;
}

} // namespace

std::string WindowsLocations::executablePath() const
{
    // A path may be longer than MAX_PATH; the call cuts it short (and says
    // ERROR_INSUFFICIENT_BUFFER) rather than telling the size it needs.
    std::vector<wchar_t> buffer(MAX_PATH);
    while (buffer.size() <= 65536)
    {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            return WindowsPath::narrow(withoutLongPrefix(std::wstring(buffer.data(), n)));
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

bool WindowsLocations::setWorkingDirectory(const std::string& dir) const
{
    std::wstring wide = WindowsPath::widen(dir);
    if (wide.empty())
        return false;
    for (wchar_t& c : wide)
        if (c == L'/')
            c = L'\\';
    return ::SetCurrentDirectoryW(wide.c_str()) != 0;
}

std::string WindowsLocations::homePath() const
{
    const std::string profile = knownFolder(FOLDERID_Profile);
    return profile.empty() ? environment(L"USERPROFILE") : profile;
}

std::string WindowsLocations::desktopPath() const
{
    const std::string desktop = knownFolder(FOLDERID_Desktop);
    if (!desktop.empty())
        return desktop;
    const std::string home = homePath();
    return home.empty() ? std::string() : home + "\\Desktop";
}

std::string WindowsLocations::appDataPath() const
{
    const std::string appData = environment(L"APPDATA");
    return appData.empty() ? knownFolder(FOLDERID_RoamingAppData) : appData;
}

std::string WindowsLocations::userConfigPath() const
{
    std::string local = environment(L"LOCALAPPDATA");
    if (local.empty())
        local = knownFolder(FOLDERID_LocalAppData);
    if (local.empty())
        return {};
    while (local.size() > 3 && (local.back() == '\\' || local.back() == '/'))
        local.pop_back();
    // A drive's root keeps its separator: "D:\" + "NobrelSync".
    if (local.back() != '\\' && local.back() != '/')
        local += '\\';
    return local + "NobrelSync";
}

std::string WindowsLocations::nodeName() const
{
    for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameNetBIOS})
    {
        DWORD size = 0;
        ::GetComputerNameExW(format, nullptr, &size);
        if (size == 0)
            continue;
        std::vector<wchar_t> buffer(size + 1);
        size = static_cast<DWORD>(buffer.size());
        if (::GetComputerNameExW(format, buffer.data(), &size) && size > 0)
            return WindowsPath::narrow(std::wstring(buffer.data(), size));
    }
    return {};
}

std::string WindowsLocations::runtimePath() const
{
    return {};
}

} // namespace Nobrel::Platform
