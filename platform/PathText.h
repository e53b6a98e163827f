#pragma once

#include <filesystem>
#include <string>

namespace Nobrel::Platform {

/// A path of the file-system library from a path's UTF-8 text. A plain
/// std::string is read in the ANSI code page on Windows, which mangles every
/// other name; this reads it as UTF-8 on every system. Use it wherever a
/// std::string path meets std::filesystem or a file stream.
std::filesystem::path pathOf(const std::string& utf8);
/// The UTF-8 text of such a path.
std::string textOf(const std::filesystem::path& path);

} // namespace Nobrel::Platform
