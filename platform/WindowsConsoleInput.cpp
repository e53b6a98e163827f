#include "platform/ConsoleInput.h"

#include <iostream>

#include <windows.h>

namespace Nobrel::Platform {

bool ConsoleInput::isTerminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool ConsoleInput::readSecretLine(const std::string& prompt, std::string& line)
{
    std::cerr << prompt << std::flush;
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    const bool haveConsole = ::GetConsoleMode(input, &saved) != 0;
    if (haveConsole)
        ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool ok = readLine(line);
    if (haveConsole)
    {
        ::SetConsoleMode(input, saved);
        std::cerr << std::endl;
    }
    return ok;
}

} // namespace Nobrel::Platform
