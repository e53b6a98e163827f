#pragma once

#include <string>

namespace Nobrel::Platform::WindowsPath {

/// UTF-8 to UTF-16, the form every wide Windows call takes. Invalid UTF-8 gives
/// an empty result (callers then fail the call rather than touch another name).
std::wstring widen(const std::string& utf8);
/// UTF-16 to UTF-8; unpaired surrogates give an empty result.
std::string narrow(const std::wstring& utf16);
/// The wide form of an absolute path for file calls: separators made '\\' and,
/// for drive and UNC paths, the "\\?\" prefix that lifts the 260-character limit
/// (it also turns off the system's reinterpretation of "." and ".." and of
/// trailing dots and spaces, so a name means exactly itself). Relative paths are
/// only widened.
std::wstring forFileCall(const std::string& path);
/// The system's message for an error code (GetLastError()), without the line end.
std::string errorText(unsigned long code);

} // namespace Nobrel::Platform::WindowsPath
