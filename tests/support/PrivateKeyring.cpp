#include "tests/support/PrivateKeyring.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace Nobrel::Test {

namespace {

/// The first line a command prints.
std::string firstLine(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return {};
    char buffer[1024] = {};
    std::string line = fgets(buffer, sizeof buffer, pipe.get()) ? buffer : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

} // namespace

PrivateKeyring::PrivateKeyring()
    : _home("HOME", _dir.path()), _data("XDG_DATA_HOME", _dir.path() + "/data"),
      _runtime("XDG_RUNTIME_DIR", _dir.path())
{
    const std::string pidFile = _dir.path() + "/bus.pid";
    _address = firstLine("dbus-daemon --session --fork --print-address=1 --print-pid=3 3>" + pidFile +
                         " 2>/dev/null");
    _pid = std::atoi(firstLine("cat " + pidFile).c_str());
    _bus = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", _address);
    // Unlocked with a pass word on standard input, as a log-in would.
    firstLine("printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null");
}

PrivateKeyring::~PrivateKeyring()
{
    // The keyring daemons (the one unlocked, and any the bus started) do
    // not always leave with the bus: they are found by the home they run in.
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::ifstream environ(entry.path() / "environ");
        const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        if (command.find("gnome-keyring-daemon") != std::string::npos &&
            variables.find(std::string("HOME=") + _dir.path() + '\0') != std::string::npos)
            kill(std::atoi(pid.c_str()), SIGTERM);
    }
    if (_pid > 0)
        kill(_pid, SIGTERM);
}

PrivateKeyring& PrivateKeyring::shared()
{
    static PrivateKeyring keyring;
    return keyring;
}

} // namespace Nobrel::Test
