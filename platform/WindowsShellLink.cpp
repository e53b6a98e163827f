/*
 * Creates a shortcut file to a folder without replacing an existing entry. createFolderLink
 * settles the names, starts COM on the calling thread, lets saveLink write the link under a
 * temporary name and then renames it into place. COM is needed only for the writing; the rename
 * and the clean-up are plain file calls.
 */
#include "platform/WindowsShellLink.h"

#include "platform/WindowsPath.h"

#include <Poco/Logger.h>

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shlguid.h>
#include <shobjidl.h>

namespace Nobrel::Platform {

namespace {

/// Releases a COM interface when the call ends.
template <typename T>
struct ComPointer
{
    // Null until a COM call fills it in; after a failed call there is nothing to release.
    T* p = nullptr;
    ~ComPointer()
    {
        if (p)
            p->Release();
    }
};

bool endsWithLnk(const std::string& path)
{
    // Without this check size() - 4 would wrap round for shorter names.
    if (path.size() < 4)
        return false;
    std::string tail = path.substr(path.size() - 4);
    // Folds ASCII letters only, which is enough here: "Sync.LNK" gives ".lnk" and matches.
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return tail == ".lnk";
}

void logFailure(const std::string& what, const std::string& linkPath, HRESULT hr)
{
    Poco::Logger::get("root").warning("Unable to create the shortcut " + linkPath + ": " + what + " (" +
                                      WindowsPath::errorText(static_cast<unsigned long>(hr)) + ")");
}

/// Writes the link to temporary: false (logged) when the shell cannot.
bool saveLink(const std::wstring& target, const std::wstring& description, const std::wstring& temporary,
              const std::string& linkPath)
{
    ComPointer<IShellLinkW> link;
    HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(&link.p));
    if (FAILED(hr))
    {
        logFailure("no shell link object", linkPath, hr);
        return false;
    }
    if (FAILED(hr = link.p->SetPath(target.c_str())) || FAILED(hr = link.p->SetDescription(description.c_str())))
    {
        logFailure("the target was refused", linkPath, hr);
        return false;
    }
    ComPointer<IPersistFile> file;
    hr = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
    // The order matters: file.p may be used only once QueryInterface has succeeded.
    if (FAILED(hr) || FAILED(hr = file.p->Save(temporary.c_str(), TRUE)))
    {
        logFailure("it could not be saved", linkPath, hr);
        return false;
    }
    return true;
}

} // namespace

bool WindowsShellLink::createFolderLink(const std::string& target, const std::string& linkPath,
                                        const std::string& description) const
{
    const std::string finalPath = endsWithLnk(linkPath) ? linkPath : linkPath + ".lnk";
    // The target is handed to the shell and not to a file call, so it is only widened and its
    // slashes are turned here.
    std::wstring wideTarget = WindowsPath::widen(target);
    for (wchar_t& c : wideTarget)
        if (c == L'/')
            c = L'\\';
    const std::wstring wideDescription = WindowsPath::widen(description);
    const std::wstring wideFinal = WindowsPath::forFileCall(finalPath);
    if (wideTarget.empty() || wideFinal.empty())
        return false;
    // Refused early for the common case; the rename below is what makes it sure.
    if (::GetFileAttributesW(wideFinal.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;

    // Unique to this process and call: two makers never share a temporary file.
    static volatile LONG counter = 0;
    // For "Sync.lnk", process 1234 and the first call this gives "Sync.lnk.1234-1.tmp", in the
    // same folder as the final name, so the rename stays within one folder.
    const std::string suffix =
        "." + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::InterlockedIncrement(&counter)) + ".tmp";
    const std::wstring temporary = WindowsPath::forFileCall(finalPath + suffix);

    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // A thread with another apartment already has COM; the link object works there too.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE)
    {
        logFailure("COM is not available", finalPath, init);
        return false;
    }
    // saveLink releases its interfaces before it returns, as they must be gone before
    // CoUninitialize.
    bool ok = saveLink(wideTarget, wideDescription, temporary, finalPath);
    // S_FALSE, COM already started on this thread in the same mode, counts as success and must be
    // balanced too; RPC_E_CHANGED_MODE took no reference and must not be.
    if (SUCCEEDED(init))
        ::CoUninitialize();

    // Without MOVEFILE_REPLACE_EXISTING the rename fails when the name has been taken since the
    // check above. That outcome is expected and returns false without a warning.
    if (ok && !::MoveFileExW(temporary.c_str(), wideFinal.c_str(), MOVEFILE_WRITE_THROUGH))
    {
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            Poco::Logger::get("root").warning("Unable to create the shortcut " + finalPath + ": " +
                                              WindowsPath::errorText(error));
        ok = false;
    }
    // Covers a failed save as well as a failed rename; if no temporary file was made, the delete
    // fails and that is ignored.
    if (!ok)
        ::DeleteFileW(temporary.c_str());
    return ok;
}

} // namespace Nobrel::Platform
