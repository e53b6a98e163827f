/*
 * Splits the process's wide command line and narrows each argument to UTF-8, leaving out the
 * program name.
 */
#include "platform/CommandLine.h"

#include "platform/WindowsPath.h"

#include <windows.h>
#include <shellapi.h>

namespace Nobrel::Platform {

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // With argc 0 the range is empty instead of starting past its end.
    if (!wide)
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(WindowsPath::narrow(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

} // namespace Nobrel::Platform
