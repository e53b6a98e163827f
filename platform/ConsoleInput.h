#pragma once

#include <string>

namespace Nobrel::Platform {

/// Reading a secret from the standard input.
class ConsoleInput
{
public:
    /// Whether the standard input is a terminal.
    static bool isTerminal();
    /// Shows prompt on the standard error and reads one line from the terminal
    /// with echo off (restored afterwards). False at the end of input.
    static bool readSecretLine(const std::string& prompt, std::string& line);
    /// One line from the standard input, without its line end. False at the end of
    /// input with nothing read.
    static bool readLine(std::string& line);
};

} // namespace Nobrel::Platform
