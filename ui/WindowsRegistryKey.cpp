#include "ui/RegistryKey.h"

#include "platform/Platform.h"
#include "platform/WindowsPath.h"

#include <Poco/Logger.h>

#include <vector>

#include <windows.h>

namespace Nobrel::Sync {

namespace {

const std::string kRoot = "HKEY_CURRENT_USER\\";
const std::string kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Tests get keys of their own here, so that they never touch the real Run key.
const std::string kTestKey = "Software\\NobrelSync-Test";

/// A key name written with '/' in the registry's form.
std::string backslashed(std::string name)
{
    for (char& c : name)
        if (c == '/')
            c = '\\';
    return name;
}

/// The key's path below HKEY_CURRENT_USER.
std::wstring subkeyOf(const std::string& folder)
{
    return Platform::WindowsPath::widen(folder.substr(kRoot.size()));
}

/// The key opened for access; null when it cannot be (logged by the caller).
HKEY openKey(const std::string& folder, REGSAM access)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, subkeyOf(folder).c_str(), 0, access, &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

} // namespace

RegistryKey::RegistryKey() : _folder(kRoot + kRunKey)
{
    open();
}

RegistryKey::RegistryKey(const std::string& folder)
{
    const std::string subkey = backslashed(folder);
    // Empty, or leading or doubled separators, would name the test key itself
    // or one outside it.
    if (subkey.empty() || subkey.front() == '\\' || subkey.find("\\\\") != std::string::npos)
    {
        _folder = kRoot + kTestKey + "\\(refused)";
        _usable = false;
        Poco::Logger::get("root").warning("Unable to use the registry key " + folder);
        return;
    }
    _folder = kRoot + kTestKey + "\\" + subkey;
    open();
}

RegistryKey::~RegistryKey() = default;

void RegistryKey::open()
{
    const std::wstring subkey = subkeyOf(_folder);
    HKEY key = nullptr;
    const LONG rc = subkey.empty() ? ERROR_INVALID_NAME
                                   : ::RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr,
                                                       REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                                                       &key, nullptr);
    _usable = rc == ERROR_SUCCESS;
    if (key)
        ::RegCloseKey(key);
    if (!_usable)
        Poco::Logger::get("root").warning("Unable to use the registry key " + _folder + ": " +
                                          Platform::WindowsPath::errorText(static_cast<unsigned long>(rc)));
}

std::string RegistryKey::entryPath(const std::string& name) const
{
    return _folder + "\\" + name;
}

bool RegistryKey::readString(const std::string& name, std::string& out, const std::string& def) const
{
    out = def;
    if (!_usable)
        return false;
    const std::wstring valueName = Platform::WindowsPath::widen(name);
    if (valueName.empty())
        return false;
    HKEY key = openKey(_folder, KEY_QUERY_VALUE);
    if (!key)
        return false;
    bool ok = false;
    std::vector<wchar_t> data(128);
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        DWORD type = 0;
        DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LONG rc = ::RegQueryValueExW(key, valueName.c_str(), nullptr, &type,
                                           reinterpret_cast<BYTE*>(data.data()), &bytes);
        if (rc == ERROR_MORE_DATA)
        {
            // Changed meanwhile or longer than guessed: room for what it needs,
            // and a terminator the data may lack.
            data.resize(bytes / sizeof(wchar_t) + 2);
            continue;
        }
        // Only strings: another type is no command the system would run.
        if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ))
        {
            std::wstring text(data.data(), bytes / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0')
                text.pop_back();
            out = Platform::WindowsPath::narrow(text);
            ok = text.empty() || !out.empty();
            if (!ok)
                out = def;
        }
        break;
    }
    ::RegCloseKey(key);
    return ok;
}

bool RegistryKey::writeString(const std::string& name, const std::string& data)
{
    if (!_usable)
        return false;
    if (data.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    {
        Poco::Logger::get("root").warning("Start-up entry not written: the command holds a line break");
        return false;
    }
    const std::wstring valueName = Platform::WindowsPath::widen(name);
    const std::wstring wideData = Platform::WindowsPath::widen(data);
    if (valueName.empty() || (wideData.empty() && !data.empty()))
        return false;
    HKEY key = openKey(_folder, KEY_SET_VALUE);
    if (!key)
        return false;
    const LONG rc = ::RegSetValueExW(key, valueName.c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(wideData.c_str()),
                                     static_cast<DWORD>((wideData.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        Poco::Logger::get("root").warning("Unable to write " + entryPath(name) + ": " +
                                          Platform::WindowsPath::errorText(static_cast<unsigned long>(rc)));
    return rc == ERROR_SUCCESS;
}

void RegistryKey::deleteValue(const std::string& name)
{
    if (!_usable)
        return;
    const std::wstring valueName = Platform::WindowsPath::widen(name);
    HKEY key = valueName.empty() ? nullptr : openKey(_folder, KEY_SET_VALUE);
    if (!key)
        return;
    const LONG rc = ::RegDeleteValueW(key, valueName.c_str());
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        Poco::Logger::get("root").warning("Unable to remove " + entryPath(name) + ": " +
                                          Platform::WindowsPath::errorText(static_cast<unsigned long>(rc)));
}

std::string RegistryKey::quoteProgramPath(const std::string& path)
{
    // The system splits a Run command at the first blank outside quotes; a
    // Windows path never holds '"', so quotes alone make it one word.
    return "\"" + path + "\"";
}

bool startAtLogOnChosenAtInstall(const std::string& testKey)
{
    const std::string subkey =
        testKey.empty() ? std::string("Software\\NobrelSync") : kTestKey + "\\" + backslashed(testKey);
    DWORD chosen = 0;
    DWORD size = sizeof chosen;
    return ::RegGetValueW(HKEY_CURRENT_USER, Platform::WindowsPath::widen(subkey).c_str(), L"StartAtLogOnChosen",
                          RRF_RT_REG_DWORD, nullptr, &chosen, &size) == ERROR_SUCCESS &&
           chosen != 0;
}

void setRunAtStartup(bool enable)
{
    RegistryKey key;
    if (!enable)
    {
        key.deleteValue(RegistryKey::VALUE_NAME);
        return;
    }
    const std::string program = Platform::Platform::instance().executablePath();
    // A quote in it would end the quoted path early and let the rest run as
    // arguments (or as another program).
    if (program.empty() || program.find('"') != std::string::npos)
    {
        Poco::Logger::get("root").warning("Start-up entry not written: the program's path is unusable");
        return;
    }
    key.writeString(RegistryKey::VALUE_NAME, RegistryKey::quoteProgramPath(program));
}

} // namespace Nobrel::Sync
