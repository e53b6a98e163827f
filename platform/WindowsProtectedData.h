#pragma once

#include "platform/Platform.h"

#include <string>

namespace Nobrel::Platform {

/// Per-user protection of secrets kept on disk with DPAPI: CryptProtectData for
/// the current user, never with UI, with a fixed entropy naming this program
/// (another program of the same user must at least know it). The text form is
/// "dpapi1:" + base64 of the protected blob. There is no desktop keyring here:
/// storeSecret always gives the protected form.
///
/// Stateless; safe for concurrent use. False means nothing was produced; a
/// secret is never logged.
class WindowsProtectedData
{
public:
    bool protectData(const std::string& plain, std::string& protectedText);
    /// False, plain empty, for anything protectData of this user did not make.
    bool unprotectData(const std::string& protectedText, std::string& plain);
    /// Always false.
    bool keyringAvailable();
    /// protectData's form; name is not needed.
    bool storeSecret(const std::string& name, const std::string& plain, std::string& stored);
    /// "dpapi1:" only: a keyring reference or a Linux key file's text was made
    /// on another system and cannot be read here.
    bool readSecret(const std::string& stored, std::string& plain);
    /// True: there is no keyring item here to remove.
    bool removeSecret(const std::string& stored);
    /// "dpapi1:" and the Linux key file's "enc1:" are Local (so that neither is
    /// ever taken for the secret itself), "ss1:" is Keyring, the rest Plain.
    static Platform::SecretForm secretForm(const std::string& stored);
};

} // namespace Nobrel::Platform
