#pragma once

#include <string>

namespace Nobrel::Platform {

/// The desktop's Secret Service (GNOME Keyring, or KWallet through it) on the
/// session bus, reached through libsecret. Each value is an item of the default
/// collection named by the application ("nobrelsync") and a name.
///
/// Thread-safe (the calls are serialised here). No call blocks past a bound
/// (BOUND_MS): each D-Bus exchange is cancelled when it takes longer, and a
/// Secret Service that did so once counts as absent on that bus for the rest
/// of the process (said once in the log), so a hung keyring costs one bound,
/// not one per value. Nothing here ever prompts the user: a locked or missing
/// default collection makes the keyring unavailable, and the caller falls
/// back to its own protection.
///
/// Each call talks to the bus DBUS_SESSION_BUS_ADDRESS names at that moment,
/// over a connection of its own (not GLib's shared session bus).
class SecretServiceStore
{
public:
    /// How long one exchange with the Secret Service may take, in milliseconds.
    static const int BOUND_MS;

    /// Whether the keyring can be used now: a Secret Service answers on the
    /// session bus AND its default collection exists and is unlocked. False
    /// without a session bus (a headless session), with NOBRELSYNC_NO_KEYRING
    /// set, when none answers within the bound, or when the default collection
    /// is locked or missing (it is never unlocked or created from here: that
    /// would prompt).
    static bool available();
    /// Stores value under name, replacing an earlier one. False on any failure
    /// (available() false included).
    static bool store(const std::string& name, const std::string& value);
    /// The value stored under name. False on a failure (available() false, or
    /// only a locked item); found tells whether there is one (a missing item is
    /// no failure).
    static bool lookup(const std::string& name, std::string& value, bool& found);
    /// Removes the value stored under name; true when none is left. False when
    /// the keyring is not available.
    static bool remove(const std::string& name);
};

} // namespace Nobrel::Platform
