#pragma once

#include <string>

namespace Nobrel::Platform {

/// The desktop's Secret Service (GNOME Keyring, or KWallet through it) on the
/// session bus, reached through libsecret. Each value is an item of the default
/// collection named by the application ("nobrelsync") and a name.
///
/// Thread-safe (libsecret's synchronous calls, serialised here). Every call
/// may block while the service answers; none prompts the user: a locked
/// collection is a failure, and the caller falls back to its own protection.
class SecretServiceStore
{
public:
    /// Whether a Secret Service answers on the session bus. False without a
    /// session bus (a headless session) or when none is running.
    static bool available();
    /// Stores value under name, replacing an earlier one. False on any failure.
    static bool store(const std::string& name, const std::string& value);
    /// The value stored under name. False on a failure; found tells whether
    /// there is one (a missing item is no failure).
    static bool lookup(const std::string& name, std::string& value, bool& found);
    /// Removes the value stored under name; true when none is left.
    static bool remove(const std::string& name);
};

} // namespace Nobrel::Platform
