#pragma once

#include "platform/Platform.h"

#include <mutex>
#include <string>
#include <vector>

namespace Nobrel::Platform {

class LinuxLocations;

/// Per-user protection of secrets kept on disk: "enc1:" + base64(nonce ||
/// ciphertext || tag), AES-256-GCM under a random key in
/// userConfigPath()/key (created on first protect, mode 0600, in a 0700 folder).
/// The key's place is looked up at every call.
///
/// Safe for concurrent use: key creation is serialised inside the process and
/// made race-free across processes by link(). False means nothing was produced:
/// no key could be had, or the text is not one this user's key made.
class LinuxProtectedData
{
public:
    explicit LinuxProtectedData(const LinuxLocations& locations);

    bool protectData(const std::string& plain, std::string& protectedText);
    /// Never creates a key; plain is empty after a failure.
    bool unprotectData(const std::string& protectedText, std::string& plain);

    /// Named credentials: in the desktop's keyring ("ss1:" + name as the
    /// reference, the item's name being name) when a Secret Service answers with
    /// an unlocked default collection and takes the value, else in protectData's
    /// form. A keyring that is absent, locked or silent is no failure of
    /// storeSecret; the bus may start one on demand, but it is never unlocked
    /// or made from here.
    bool keyringAvailable();
    bool storeSecret(const std::string& name, const std::string& plain, std::string& stored);
    /// "ss1:" from the keyring, "enc1:" with the key file; false for anything else.
    bool readSecret(const std::string& stored, std::string& plain);
    bool removeSecret(const std::string& stored);
    static Platform::SecretForm secretForm(const std::string& stored);

private:
    /// Reads the per-user key; creates it first when missing and create is true.
    /// False for a key file that is not exactly 32 bytes, not ours or readable by
    /// others: replacing it would make every stored secret unreadable.
    bool loadKey(bool create, std::vector<unsigned char>& key);
    bool readKeyFile(const std::string& path, std::vector<unsigned char>& key);
    bool createKeyFile(const std::string& folder, const std::string& path);

    const LinuxLocations& _locations;
    /// Serialises key creation inside the process; link() does it across processes.
    std::mutex _keyMutex;
};

} // namespace Nobrel::Platform
