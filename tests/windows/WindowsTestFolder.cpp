/*
 * Gives tests a private temporary folder and small Win32 helpers to fill and inspect it. The
 * constructor claims a random, unused name and keeps it as a narrow string; callers build entry
 * paths from it and hand them to the free functions, which convert each path with forFileCall just
 * before the system call. The destructor deletes the tree recursively and ignores failures, so an
 * entry that can't be deleted also keeps its parent folders.
 */
#include "tests/windows/WindowsTestFolder.h"

#include "platform/WindowsPath.h"

#include <windows.h>

#include <random>
#include <stdexcept>

namespace Nobrel::Test {

using Platform::WindowsPath::forFileCall;

namespace {

/// Removes what stands at path, depth first; read-only entries are made
/// writable first. Links are taken themselves (RemoveDirectoryW or DeleteFileW).
void removeAll(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        ::DeleteFileW(path.c_str());
        return;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        WIN32_FIND_DATAW found;
        // This handle has to be closed before RemoveDirectoryW below, since an open search keeps
        // the folder in use.
        HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE)
        {
            do
            {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..")
                    removeAll(path + L"\\" + name);
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
    }
    ::RemoveDirectoryW(path.c_str());
}

} // namespace

WindowsTestFolder::WindowsTestFolder()
{
    wchar_t base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("no temporary folder");
    std::wstring folder(base, length);
    // "C:\Temp\" becomes "C:\Temp", so the name appended below brings the only separator.
    if (folder.back() == L'\\')
        folder.pop_back();
    static thread_local std::mt19937_64 random(std::random_device{}());
    // Any failure is retried, not just a name clash; an unwritable parent therefore uses up all
    // 100 attempts before the throw.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string candidate =
            Platform::WindowsPath::narrow(folder) + "\\nobrel-test-" + std::to_string(random() % 1000000000000ULL);
        // CreateDirectoryW fails on an existing name: a fresh one is ours alone.
        if (::CreateDirectoryW(forFileCall(candidate).c_str(), nullptr))
        {
            _path = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

WindowsTestFolder::~WindowsTestFolder()
{
    // Converted once here; the recursion appends child names to the result, so they inherit its
    // form.
    removeAll(forFileCall(_path));
}

const std::string& WindowsTestFolder::path() const
{
    return _path;
}

std::string WindowsTestFolder::file(const std::string& name) const
{
    return _path + "\\" + name;
}

bool writeWindowsFile(const std::string& path, const std::string& content)
{
    HANDLE file = ::CreateFileW(forFileCall(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                    written == content.size();
    // CloseHandle stands first so that the handle is closed even after a failed write. Content
    // whose size doesn't fit a DWORD yields false: 4294967301 bytes are cast to 5, and 5 written
    // differs from the full size.
    return ::CloseHandle(file) && ok;
}

std::string readWindowsFile(const std::string& path)
{
    HANDLE file = ::CreateFileW(forFileCall(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<unreadable>";
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    // Success with zero bytes marks the end: 5000 bytes arrive as 4096, 904, then 0. An error
    // midway discards what was already gathered.
    while ((ok = ::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got > 0)
        content.append(buffer, got);
    ::CloseHandle(file);
    return ok ? content : "<unreadable>";
}

std::uint32_t windowsAttributes(const std::string& path)
{
    return ::GetFileAttributesW(forFileCall(path).c_str());
}

bool windowsEntryExists(const std::string& path)
{
    return windowsAttributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool runningUnderWine()
{
    // GetModuleHandleW adds no reference, so there is nothing to free.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace Nobrel::Test
