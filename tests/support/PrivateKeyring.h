#pragma once

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace Nobrel::Test {

/// A session bus of its own, in a home of its own, so no test touches the
/// user's keyring, with a Secret Service on it as kind says (by default an
/// unlocked GNOME Keyring). DBUS_SESSION_BUS_ADDRESS names it while the object
/// lives (child processes inherit it). Objects are made and destroyed in
/// reverse order (each sets and restores the environment).
class PrivateKeyring
{
public:
    enum class Kind
    {
        /// GNOME Keyring with its login collection unlocked, as after a log-in.
        Unlocked,
        /// GNOME Keyring whose login collection exists but is locked.
        Locked,
        /// No keyring was ever created or unlocked in this home; GNOME Keyring
        /// is D-Bus-activated by the first call, as on a desktop whose log-in
        /// did not start it.
        NeverCreated,
        /// No Secret Service on the bus, and none can be D-Bus-activated.
        NoService,
        /// A Secret Service that takes every call and never answers (like a
        /// keyring stuck on a prompt nobody answers); nothing can be activated.
        Unanswering,
    };

    explicit PrivateKeyring(Kind kind = Kind::Unlocked);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    /// An unlocked keyring for the process, started at the first call and
    /// stopped at exit.
    static PrivateKeyring& shared();

    /// Whether the bus runs and the keyring is as asked.
    bool started() const { return _started; }
    const std::string& address() const { return _address; }

    /// Locks the login collection, as a screen lock or the keyring's own
    /// time-out would (GNOME Keyring only).
    bool lock();
    /// Unlocks it with its pass word, as a log-in would (GNOME Keyring only).
    bool unlock();

    static const char* describe(Kind kind);

private:
    class Unanswering;

    TempDir _dir;
    ScopedEnv _home;
    ScopedEnv _data;
    ScopedEnv _runtime;
    std::string _address;
    pid_t _pid = 0;
    bool _started = false;
    std::unique_ptr<ScopedEnv> _bus;
    std::unique_ptr<Unanswering> _unanswering;
};

} // namespace Nobrel::Test
