/*
 * Turns a secret into text tied to the current Windows user, and back again, through DPAPI.
 * protectData encrypts, encodes and adds a prefix; unprotectData undoes those steps in the
 * opposite order, so both must agree on the prefix and the entropy. Storing and reading a secret
 * pass straight through to these two, and secretForm sorts stored text by its prefix alone,
 * without decrypting it.
 */
#include "platform/WindowsProtectedData.h"

#include "platform/WindowsPath.h"
#include "support/Base64.h"

#include <Poco/Logger.h>

#include <climits>

#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

namespace Nobrel::Platform {

namespace {

const std::string kProtectedPrefix = "dpapi1:";
const std::string kLinuxProtectedPrefix = "enc1:";
const std::string kKeyringPrefix = "ss1:";

// Not a secret: it keeps the blobs apart from other programs' of the same user.
const char kEntropy[] = "NobrelSync protected data";

// Text shorter than the prefix simply compares unequal, so an empty string needs no check of its
// own.
bool hasPrefix(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

DATA_BLOB entropyBlob()
{
    DATA_BLOB blob;
    // Leaves out the terminating zero. Both directions must pass the very same bytes: after a
    // change to the text or this length, blobs already stored no longer decrypt.
    blob.cbData = sizeof(kEntropy) - 1;
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
    return blob;
}

/// Frees what DPAPI allocated, wiped first when it held the secret.
struct LocalBlob
{
    // Stays null when the DPAPI call fails, and the destructor then frees nothing.
    DATA_BLOB blob{0, nullptr};
    bool wipe = false;
    ~LocalBlob()
    {
        if (blob.pbData)
        {
            // The wipe has to come before LocalFree, after which the memory is no longer ours to
            // write.
            if (wipe)
                ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
};

} // namespace

bool WindowsProtectedData::protectData(const std::string& plain, std::string& protectedText)
{
    if (plain.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    // An empty secret is protected too; the pointer only needs to be valid.
    BYTE none = 0;
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(plain.size());
    in.pbData = plain.empty() ? &none : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()));
    DATA_BLOB entropy = entropyBlob();
    LocalBlob out;
    if (!::CryptProtectData(&in, L"NobrelSync", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    {
        Poco::Logger::get("root").error("Unable to protect a secret: " + WindowsPath::errorText(::GetLastError()));
        return false;
    }
    // Assigned only after success, so a failed call leaves the caller's text as it was.
    protectedText = kProtectedPrefix + Data::Base64::encode(out.blob.pbData, out.blob.cbData);
    return true;
}

bool WindowsProtectedData::unprotectData(const std::string& protectedText, std::string& plain)
{
    // Cleared before the first check, so that every failing return leaves it empty.
    plain.clear();
    if (!hasPrefix(protectedText, kProtectedPrefix))
        return false;
    std::string blob;
    // Decodes what follows the seven characters of "dpapi1:". The size limit keeps the cast to
    // DWORD below from cutting the length short.
    if (!Data::Base64::decode(protectedText.substr(kProtectedPrefix.size()), blob) || blob.empty() ||
        blob.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(blob.size());
    in.pbData = reinterpret_cast<BYTE*>(blob.data());
    DATA_BLOB entropy = entropyBlob();
    LocalBlob out;
    out.wipe = true;
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return false;
    plain.assign(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
    return true;
}

bool WindowsProtectedData::keyringAvailable()
{
    return false;
}

bool WindowsProtectedData::storeSecret(const std::string& name, const std::string& plain, std::string& stored)
{
    return protectData(plain, stored);
}

bool WindowsProtectedData::readSecret(const std::string& stored, std::string& plain)
{
    return unprotectData(stored, plain);
}

bool WindowsProtectedData::removeSecret(const std::string& stored)
{
    return true;
}

Platform::SecretForm WindowsProtectedData::secretForm(const std::string& stored)
{
    // Only the start of the text counts: "enc1:abc" is Local although readSecret refuses it, and
    // an empty string is Plain.
    if (hasPrefix(stored, kKeyringPrefix))
        return Platform::SecretForm::Keyring;
    if (hasPrefix(stored, kProtectedPrefix) || hasPrefix(stored, kLinuxProtectedPrefix))
        return Platform::SecretForm::Local;
    return Platform::SecretForm::Plain;
}

} // namespace Nobrel::Platform
