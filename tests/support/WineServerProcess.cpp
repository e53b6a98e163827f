// The Linux server started from a test program that runs under wine. Wine
// starts a Unix program given to CreateProcess, but hands back no handle to
// wait on or signal: the server is started by a shell script that notes its
// process id and sends its output to a file, and is stopped with kill(1).
#include "tests/support/ServerProcess.h"

#include "platform/PathText.h"

#include <Poco/Net/Net.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace Nobrel::Test {

namespace {

// Static POCO under gcc never starts Winsock by itself; every program that
// starts a server talks to it.
const bool networkStarted = (Poco::Net::initializeNetwork(), true);

/// The Unix path of a Windows path (wine's own call); empty when it has none.
std::string unixPathOf(const std::string& windowsPath)
{
    using UnixName = char*(__cdecl*)(const wchar_t*);
    static const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName)
        return {};
    char* name = unixName(Platform::pathOf(windowsPath).wstring().c_str());
    if (!name)
        return {};
    std::string result = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

std::string quoted(const std::string& text)
{
    std::string result = "'";
    for (char ch : text)
        result += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return result + "'";
}

/// Runs a Unix program (wine returns at once; its work is done or under way).
bool runUnix(const std::string& commandLine)
{
    std::wstring line = Platform::pathOf(commandLine).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    ::WaitForSingleObject(info.hProcess, 10000);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

std::string firstLineOf(const std::string& path)
{
    std::ifstream in(Platform::pathOf(path));
    std::string line;
    if (!std::getline(in, line) || in.eof())
        return {}; // not a whole line yet
    return line;
}

} // namespace

bool ServerProcess::start(std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text + "\n" + logText();
        return false;
    };
    if (_unixPid != 0)
        return fail("already running");

    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    commandLine(args, env);
    // The server is a Linux program: its folders are named as Linux knows them.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
    {
        if (args[i] == "--root" || args[i] == "--log-file")
            args[i + 1] = unixPathOf(args[i + 1]);
    }
    std::filesystem::create_directories(Platform::pathOf(_root));
    const std::string folder = Platform::textOf(Platform::pathOf(_logFile).parent_path());
    const std::string script = folder + "\\server-start.sh";
    const std::string pidFile = folder + "\\server.pid";
    const std::string outputFile = folder + "\\server.out";
    std::error_code ec;
    std::filesystem::remove(Platform::pathOf(pidFile), ec);
    std::filesystem::remove(Platform::pathOf(outputFile), ec);
    {
        std::ofstream out(Platform::pathOf(script), std::ios::binary);
        out << "echo $$ > " << quoted(unixPathOf(pidFile)) << "\n";
        for (const auto& [name, value] : env)
            out << "export " << name << "=" << quoted(value) << "\n";
        out << "exec " << quoted(_binary);
        for (const auto& arg : args)
            out << " " << quoted(arg);
        out << " > " << quoted(unixPathOf(outputFile)) << " 2>&1 < /dev/null\n";
    }
    if (unixPathOf(script).find(' ') != std::string::npos || !runUnix("Z:\\bin\\sh " + unixPathOf(script)))
        return fail("cannot start " + _binary + " through wine");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    while (line.empty() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (_unixPid == 0)
        {
            const std::string pid = firstLineOf(pidFile);
            _unixPid = pid.empty() ? 0 : std::stol(pid);
        }
        line = firstLineOf(outputFile);
    }
    if (line.empty())
    {
        stop();
        return fail("the server did not report its address in time");
    }
    if (!takeAddress(line))
    {
        stop();
        return fail("unexpected first line from the server: " + line);
    }
    return true;
}

void ServerProcess::stop()
{
    if (_unixPid == 0)
        return;
    const std::string pid = std::to_string(_unixPid);
    if (isRunning())
    {
        runUnix("Z:\\bin\\kill -TERM " + pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (isRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (isRunning())
            runUnix("Z:\\bin\\kill -KILL " + pid);
        while (isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _unixPid = 0;
}

bool ServerProcess::isRunning() const
{
    if (_unixPid == 0)
        return false;
    // Its state in /proc: gone, or a zombie nobody reaped, is not running.
    std::ifstream in("Z:\\proc\\" + std::to_string(_unixPid) + "\\stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

} // namespace Nobrel::Test
