#include "platform/ConsoleInput.h"

#include "platform/WindowsPath.h"

#include <iostream>

#include <windows.h>

namespace Nobrel::Platform {

namespace {

/// One line typed into the console, as UTF-8. The C runtime's streams would
/// give the console's code page (850, 1252, ...) instead, and a password
/// with an accent would reach the server as other bytes. False at the end of
/// input (Ctrl-Z) or when the console cannot be read.
bool readConsoleLine(HANDLE input, std::string& line)
{
    std::wstring wide;
    wchar_t buffer[256];
    bool ok = true;
    while (wide.find(L'\n') == std::wstring::npos)
    {
        DWORD read = 0;
        if (!::ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &read, nullptr) || read == 0)
        {
            ok = !wide.empty();
            break;
        }
        wide.append(buffer, read);
    }
    ::SecureZeroMemory(buffer, sizeof buffer);
    const std::size_t end = wide.find_first_of(L"\r\n");
    if (end != std::wstring::npos)
        wide.resize(end);
    if (wide == L"\x1a")
        ok = false;
    if (ok && !wide.empty())
    {
        line = WindowsPath::narrow(wide);
        ok = !line.empty();
    }
    if (!wide.empty())
        ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    return ok;
}

} // namespace

bool ConsoleInput::isTerminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool ConsoleInput::readSecretLine(const std::string& prompt, std::string& line)
{
    line.clear();
    std::cerr << prompt << std::flush;
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (::GetConsoleMode(input, &saved) == 0)
        return readLine(line); // a pipe or a file: its bytes as they are
    // Echo off needs line input on; Ctrl-C stays a stop request.
    ::SetConsoleMode(input, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool ok = readConsoleLine(input, line);
    ::SetConsoleMode(input, saved);
    std::cerr << std::endl;
    return ok;
}

} // namespace Nobrel::Platform
