/*
 * Converts text between the program's UTF-8 and the UTF-16 of the system calls, builds the path
 * form for file calls and words system errors. A failed conversion and an empty input both give an
 * empty string, so callers test for empty before they use a result. The path form is built on
 * widen and the error text on narrow, and no state is kept between calls.
 */
#include "platform/WindowsPath.h"

#include <windows.h>

namespace Nobrel::Platform::WindowsPath {

std::wstring widen(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    // This first call only measures. The length is passed explicitly, so no terminator is counted
    // and a NUL inside the text is converted like other characters, which is why forFileCall has
    // to look for one itself.
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    if (size <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

std::string narrow(const std::wstring& utf16)
{
    if (utf16.empty())
        return std::string();
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(),
                                           static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::string();
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()), text.data(),
                          size, nullptr, nullptr);
    return text;
}

std::wstring forFileCall(const std::string& path)
{
    // A NUL would end the name early: the call would reach another file.
    if (path.find('\0') != std::string::npos)
        return std::wstring();
    std::wstring wide = widen(path);
    if (wide.empty())
        return wide;
    for (wchar_t& c : wide)
        if (c == L'/')
            c = L'\\';
    // Under "\\?\" an empty component is no name at all; a doubled separator
    // from joining is taken as one, as the system itself does for other paths.
    // The two leading ones of a UNC path stay.
    for (std::size_t at = wide.find(L"\\\\", 1); at != std::wstring::npos; at = wide.find(L"\\\\", at))
        wide.erase(at, 1);
    // A path that already has the prefix leaves here, as a second one would make it invalid.
    if (wide.rfind(L"\\\\?\\", 0) == 0)
        return wide;
    const bool drive = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\' &&
                       ((wide[0] >= L'A' && wide[0] <= L'Z') || (wide[0] >= L'a' && wide[0] <= L'z'));
    if (drive)
        return L"\\\\?\\" + wide;
    // "\\server\share\x" loses its two leading separators and becomes "\\?\UNC\server\share\x". A
    // device path such as "\\.\NUL" is kept out by the '.' test.
    if (wide.rfind(L"\\\\", 0) == 0 && wide.size() > 2 && wide[2] != L'.')
        return L"\\\\?\\UNC\\" + wide.substr(2);
    // "C:x" ends up here too: it has no separator after the colon, so it is relative to the
    // drive's current folder.
    return wide;
}

std::string errorText(unsigned long code)
{
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and writes its address into the pointer, hence the cast and
    // the LocalFree below. Without IGNORE_INSERTS a message holding "%1" would ask for arguments
    // that are not passed.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
    if (buffer)
        ::LocalFree(buffer);
    // Code 5 comes as "Access is denied." plus a line end and leaves as "Access is denied (error
    // 5)".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    if (text.empty())
        return "error " + std::to_string(code);
    return narrow(text) + " (error " + std::to_string(code) + ")";
}

} // namespace Nobrel::Platform::WindowsPath
