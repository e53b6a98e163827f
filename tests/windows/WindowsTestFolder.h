#pragma once

#include <cstdint>
#include <string>

namespace Nobrel::Test {

/// A fresh folder under the Windows user's temporary folder, with '\' paths,
/// removed with everything in it when the object goes away: read-only entries
/// and paths longer than MAX_PATH included, which std::filesystem leaves behind.
/// Links in it are removed themselves, never followed.
class WindowsTestFolder
{
public:
    WindowsTestFolder();
    ~WindowsTestFolder();
    WindowsTestFolder(const WindowsTestFolder&) = delete;
    WindowsTestFolder& operator=(const WindowsTestFolder&) = delete;

    const std::string& path() const;
    /// path() + "\" + name.
    std::string file(const std::string& name) const;

private:
    std::string _path;
};

/// Creates or truncates a file (UTF-8 path, any length) with content; false
/// when it cannot be written.
bool writeWindowsFile(const std::string& path, const std::string& content);
/// The whole content of a file; "<unreadable>" when it cannot be read, so that
/// a missing file never equals an empty one.
std::string readWindowsFile(const std::string& path);
/// GetFileAttributesW of the entry itself; INVALID_FILE_ATTRIBUTES when there
/// is none.
std::uint32_t windowsAttributes(const std::string& path);
/// Whether any entry stands at path.
bool windowsEntryExists(const std::string& path);
/// Whether this process runs under wine (ntdll exports wine_get_version).
bool runningUnderWine();

} // namespace Nobrel::Test
