/*
 * Turns argv into strings, leaving out the program name.
 */
#include "platform/CommandLine.h"

namespace Nobrel::Platform {

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    // With argc 0 both ends are argv, an empty range.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

} // namespace Nobrel::Platform
