/*
 * Reads a line from standard input while the terminal's echo is switched off.
 */
#include "platform/ConsoleInput.h"

#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace Nobrel::Platform {

bool ConsoleInput::isTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

bool ConsoleInput::readSecretLine(const std::string& prompt, std::string& line)
{
    std::cerr << prompt << std::flush;
    termios saved{};
    // Fails when input is a pipe or a file; the line is then read with no settings touched.
    const bool haveTerminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal)
    {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Enter still shows as a line break, so later output starts on its own line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // The result is kept until the saved settings are back, so a failed read restores the echo
    // too.
    const bool ok = readLine(line);
    if (haveTerminal)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return ok;
}

} // namespace Nobrel::Platform
