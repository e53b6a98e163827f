#pragma once

#include <string>
#include <vector>

namespace Nobrel::Platform {

/// The program's arguments (without the program's name) in UTF-8. On Windows
/// main's argv is in the ANSI code page, which cannot hold every name: the
/// arguments are taken from the wide command line instead.
std::vector<std::string> commandLineArguments(int argc, char** argv);

} // namespace Nobrel::Platform
