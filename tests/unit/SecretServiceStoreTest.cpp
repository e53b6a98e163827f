#include "platform/SecretServiceStore.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

using Nobrel::Platform::SecretServiceStore;
using Nobrel::Test::ScopedEnv;
using Nobrel::Test::TempDir;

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

/// A session bus of its own with an unlocked GNOME Keyring on it, in a home of
/// its own, so no test touches the user's keyring.
class PrivateKeyring
{
public:
    PrivateKeyring()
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
    ~PrivateKeyring()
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
    bool started() const { return !_address.empty() && _pid > 0; }

private:
    TempDir _dir;
    ScopedEnv _home;
    ScopedEnv _data;
    ScopedEnv _runtime;
    std::string _address;
    pid_t _pid = 0;
    std::unique_ptr<ScopedEnv> _bus;
};

} // namespace

TEST(SecretServiceStoreTest, WithoutASessionBusThereIsNone)
{
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_FALSE(SecretServiceStore::available());
}

TEST(SecretServiceStoreTest, ValuesGoToTheDesktopKeyringAndComeBack)
{
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.started());
    ASSERT_TRUE(SecretServiceStore::available());

    std::string value;
    bool found = true;
    ASSERT_TRUE(SecretServiceStore::lookup("password", value, found));
    EXPECT_FALSE(found);

    ASSERT_TRUE(SecretServiceStore::store("password", "Correct-Horse-77"));
    ASSERT_TRUE(SecretServiceStore::store("remoteans", "Bluebell"));
    ASSERT_TRUE(SecretServiceStore::store("password", "second password"));
    ASSERT_TRUE(SecretServiceStore::lookup("password", value, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(value, "second password");
    ASSERT_TRUE(SecretServiceStore::lookup("remoteans", value, found));
    EXPECT_EQ(value, "Bluebell");

    EXPECT_TRUE(SecretServiceStore::remove("password"));
    ASSERT_TRUE(SecretServiceStore::lookup("password", value, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(SecretServiceStore::remove("password"));
}
