#include "platform/WindowsLauncher.h"

#include "platform/WindowsPath.h"

#include <Poco/Logger.h>

#include <vector>

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

namespace Nobrel::Platform {

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    for (std::size_t i = 0; prefix[i] != '\0'; ++i)
    {
        if (i >= text.size())
            return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

bool isWebAddress(const std::string& text)
{
    return (startsWithNoCase(text, "http://") && text.size() > 7) ||
           (startsWithNoCase(text, "https://") && text.size() > 8);
}

/// "X:\..." or "\\server\share...", separators already made '\'. Device paths
/// ("\\.\", "\\?\") are not places a user opens.
bool isAbsolutePath(const std::wstring& path)
{
    const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
                       ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    const bool unc = path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\\' &&
                     path[2] != L'.' && path[2] != L'?';
    return drive || unc;
}

/// One argument quoted so that CommandLineToArgvW and the C runtime read it
/// back unchanged: backslashes are literal except before a '"', where they
/// are doubled (also before the closing quote).
std::wstring quoteArgument(const std::wstring& text)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : text)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        if (c == L'"')
        {
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
        }
        else
        {
            out.append(backslashes, L'\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring windowsFolder()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;)
    {
        const UINT n = ::GetWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            return std::wstring(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

/// COM for the calling thread for one shell call: the shell may hand the work
/// to an extension that needs it. A thread that already has another apartment
/// is used as it is.
class ComScope
{
public:
    ComScope() : _hr(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope()
    {
        if (SUCCEEDED(_hr))
            ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT _hr;
};

/// className empty: the shell's handler for what target is (a URL's scheme).
/// "Folder": the folder handler whatever target has become since it was looked
/// at, so that a folder replaced by a program is never run.
bool shellOpen(const std::wstring& target, const wchar_t* className)
{
    ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // NOASYNC: the caller's thread may have no message loop to finish the call.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (className ? SEE_MASK_CLASSNAME : 0);
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.lpClass = className;
    info.nShow = SW_SHOWNORMAL;
    if (::ShellExecuteExW(&info))
        return true;
    Poco::Logger::get("root").warning("Unable to open " + WindowsPath::narrow(target) + ": " +
                                      WindowsPath::errorText(::GetLastError()));
    return false;
}

bool showInExplorer(const std::wstring& path)
{
    const std::wstring folder = windowsFolder();
    if (folder.empty())
        return false;
    // The full path, so that no explorer.exe from the working folder or PATH
    // is started instead.
    const std::wstring explorer = folder + L"\\explorer.exe";
    std::wstring commandLine = WindowsLauncher::explorerSelectCommandLine(explorer, path);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(explorer.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
    {
        Poco::Logger::get("root").warning("Unable to start Explorer: " + WindowsPath::errorText(::GetLastError()));
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

} // namespace

std::wstring WindowsLauncher::explorerSelectCommandLine(const std::wstring& explorer, const std::wstring& path)
{
    return quoteArgument(explorer) + L" /select," + quoteArgument(path);
}

bool WindowsLauncher::launch(const std::string& urlOrPath) const
{
    // A leading '-' would read as an option and a NUL would cut the text short;
    // '"' is in no path and would end a quoted argument.
    if (urlOrPath.empty() || urlOrPath.front() == '-' || urlOrPath.find('\0') != std::string::npos ||
        urlOrPath.find('"') != std::string::npos)
        return false;

    if (isWebAddress(urlOrPath))
    {
        const std::wstring url = WindowsPath::widen(urlOrPath);
        return !url.empty() && shellOpen(url, nullptr);
    }

    std::wstring path = WindowsPath::widen(urlOrPath);
    for (wchar_t& c : path)
        if (c == L'/')
            c = L'\\';
    if (!isAbsolutePath(path))
        return false;

    const DWORD attributes = ::GetFileAttributesW(WindowsPath::forFileCall(urlOrPath).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return shellOpen(path, L"Folder");
    return showInExplorer(path);
}

} // namespace Nobrel::Platform
