/*
 * Reads standard input by line, accepting both LF and CRLF ends.
 */
#include "platform/ConsoleInput.h"

#include <iostream>

namespace Nobrel::Platform {

bool ConsoleInput::readLine(std::string& line)
{
    line.clear();
    // An empty line succeeds, as does a last line without a line end.
    if (!std::getline(std::cin, line) && line.empty())
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

} // namespace Nobrel::Platform
