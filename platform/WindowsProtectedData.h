#pragma once

#include "platform/Platform.h"

#include <string>

namespace Nobrel::Platform {

/// Per-user protection of secrets kept on disk with DPAPI (CryptProtectData for
/// the current user, no UI): "dpapi1:" + base64 of the protected blob. Windows
/// has no desktop keyring here; storeSecret always gives the protected form.
///
/// Stateless; safe for concurrent use. False means nothing was produced.
class WindowsProtectedData
{
public:
    bool protectData(const std::string& plain, std::string& protectedText);
    bool unprotectData(const std::string& protectedText, std::string& plain);
    bool keyringAvailable();
    bool storeSecret(const std::string& name, const std::string& plain, std::string& stored);
    bool readSecret(const std::string& stored, std::string& plain);
    bool removeSecret(const std::string& stored);
    static Platform::SecretForm secretForm(const std::string& stored);
};

} // namespace Nobrel::Platform
