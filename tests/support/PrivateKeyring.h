#pragma once

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace Nobrel::Test {

/// A session bus of its own with an unlocked GNOME Keyring on it, in a home of
/// its own, so no test touches the user's keyring. DBUS_SESSION_BUS_ADDRESS
/// names it while the object lives (child processes inherit it).
///
/// libsecret keeps the service it found for the rest of the process: one
/// process uses one keyring, the one shared() gives.
class PrivateKeyring
{
public:
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    /// The process's keyring, started at the first call and stopped at exit.
    static PrivateKeyring& shared();

    bool started() const { return !_address.empty() && _pid > 0; }
    const std::string& address() const { return _address; }

private:
    TempDir _dir;
    ScopedEnv _home;
    ScopedEnv _data;
    ScopedEnv _runtime;
    std::string _address;
    pid_t _pid = 0;
    std::unique_ptr<ScopedEnv> _bus;
};

} // namespace Nobrel::Test
