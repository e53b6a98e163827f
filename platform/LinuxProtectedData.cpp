/*
 * Turns secrets into storable text and back, either as a reference to a keyring item or as
 * encrypted data under a key file. storeSecret tries the keyring first and falls back to
 * protectData, and the prefix it writes later steers readSecret, removeSecret and secretForm.
 * protectData and unprotectData both get their key through loadKey, but only protectData lets it
 * create one. The key is fetched anew for each call and wiped on the way out, so the object holds
 * no secret between calls.
 */
#include "platform/LinuxProtectedData.h"

#include "platform/LinuxFileUtil.h"
#include "platform/LinuxLocations.h"
#include "platform/SecretServiceStore.h"
#include "support/Base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Nobrel::Platform {

using LinuxFileUtil::makeFolders;
using LinuxFileUtil::writeAll;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
const std::string kProtectedPrefix = "enc1:";
const std::string kKeyringPrefix = "ss1:";

bool hasPrefix(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// read() may deliver less than asked, say 20 of 32 bytes and then 12, so the loop goes on until
// size is used up. End of file before that counts as failure.
bool readAll(int fd, unsigned char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct CipherContextDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

/// Wipes the key from memory when the request ends.
struct KeyGuard
{
    // A reference, so the guard can be set up while the vector is still empty and wipes what is
    // filled in later. Declare it after the vector, so that it runs before the memory is freed.
    std::vector<unsigned char>& key;
    ~KeyGuard()
    {
        if (!key.empty())
            OPENSSL_cleanse(key.data(), key.size());
    }
};

// Missing is kept apart from Refused because only a missing file may lead to a new key.
enum class KeyFileState
{
    Ok,
    Missing,
    Refused
};

KeyFileState readKeyFileState(const std::string& path, std::vector<unsigned char>& key)
{
    // With O_NOFOLLOW a link at this path fails with ELOOP, which gives Refused and not Missing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KeyFileState::Missing : KeyFileState::Refused;
    struct stat st;
    // Checked on the open descriptor, so the file examined is the file read. Mode 0600 passes;
    // 0640 leaves 040 under the mask and is refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
              && (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeySize);
    if (ok)
    {
        key.assign(kKeySize, 0);
        ok = readAll(fd, key.data(), kKeySize);
        // Wiped here because the clear() below sets the size to 0, and KeyGuard then skips the
        // vector.
        if (!ok)
            OPENSSL_cleanse(key.data(), key.size());
    }
    ::close(fd);
    if (!ok)
        key.clear();
    return ok ? KeyFileState::Ok : KeyFileState::Refused;
}

} // namespace

LinuxProtectedData::LinuxProtectedData(const LinuxLocations& locations)
    : _locations(locations)
{
}

bool LinuxProtectedData::readKeyFile(const std::string& path, std::vector<unsigned char>& key)
{
    return readKeyFileState(path, key) == KeyFileState::Ok;
}

bool LinuxProtectedData::createKeyFile(const std::string& folder, const std::string& path)
{
    if (!makeFolders(folder, 0700))
        return false;

    // The key is written and synced under a private name first and then linked
    // into place: link() fails when another process got there first, and nobody
    // can ever read a half-written key.
    std::string temporary = folder + "/key.XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char key[kKeySize];
    bool ok = ::fchmod(fd, 0600) == 0 && RAND_bytes(key, sizeof(key)) == 1 && writeAll(fd, key, sizeof(key))
              && ::fsync(fd) == 0;
    OPENSSL_cleanse(key, sizeof(key));
    // close() stands first so that it runs even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (ok)
    {
        // EEXIST counts as success: another process has put its key there, and loadKey reads that
        // one back instead of ours.
        ok = ::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
    }
    ::unlink(temporary.c_str());
    if (!ok)
        return false;

    // Syncing the folder makes the new name durable. The key is already in place, so a failure
    // here does not change the result.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool LinuxProtectedData::loadKey(bool create, std::vector<unsigned char>& key)
{
    const std::string folder = _locations.userConfigPath();
    const std::string path = folder + "/key";
    std::lock_guard<std::mutex> lock(_keyMutex);
    const KeyFileState state = readKeyFileState(path, key);
    if (state == KeyFileState::Ok)
        return true;
    if (state == KeyFileState::Refused || !create)
        return false;
    // Whoever won the race, the key in place is the one to use.
    return createKeyFile(folder, path) && readKeyFile(path, key);
}

bool LinuxProtectedData::protectData(const std::string& plain, std::string& protectedText)
{
    // Keeps the whole blob within INT_MAX, the limit unprotectData applies and the range of
    // OpenSSL's int lengths.
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize)
        return false;
    std::vector<unsigned char> key;
    KeyGuard keyGuard{key};
    if (!loadKey(true, key))
        return false;

    // One buffer holds all three parts. For a 3-byte text it has 31 bytes: nonce at 0 to 11,
    // ciphertext at 12 to 14, tag at 15 to 30.
    std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = blob.data();
    unsigned char* cipherText = nonce + kNonceSize;
    unsigned char* tag = cipherText + plain.size();
    // A fresh nonce for each call: GCM loses its protection when a nonce repeats under the same
    // key.
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return false;

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return false;
    if (!plain.empty()
        && EVP_EncryptUpdate(ctx.get(), cipherText, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size()))
               != 1)
        return false;
    // GCM adds no padding, so the ciphertext is as long as the text. The tag exists only after the
    // final step.
    if (EVP_EncryptFinal_ex(ctx.get(), cipherText + length, &finalLength) != 1
        || static_cast<std::size_t>(length + finalLength) != plain.size()
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
        return false;

    protectedText = kProtectedPrefix + Data::Base64::encode(blob.data(), blob.size());
    return true;
}

bool LinuxProtectedData::unprotectData(const std::string& protectedText, std::string& plain)
{
    plain.clear();
    if (protectedText.compare(0, kProtectedPrefix.size(), kProtectedPrefix) != 0)
        return false;
    std::string decoded;
    if (!Data::Base64::decode(protectedText.substr(kProtectedPrefix.size()), decoded))
        return false;
    std::vector<unsigned char> blob(decoded.begin(), decoded.end());
    // Exactly 28 bytes is valid and stands for an empty text.
    if (blob.size() < kNonceSize + kTagSize
        || blob.size() > static_cast<std::size_t>(INT_MAX))
        return false;

    std::vector<unsigned char> key;
    KeyGuard keyGuard{key};
    if (!loadKey(false, key))
        return false;

    const std::size_t textSize = blob.size() - kNonceSize - kTagSize;
    unsigned char* nonce = blob.data();
    unsigned char* cipherText = nonce + kNonceSize;
    unsigned char* tag = cipherText + textSize;
    // The extra byte keeps the buffer non-empty, so the final step gets a real pointer even for an
    // empty text.
    std::vector<unsigned char> output(textSize + 1);
    KeyGuard outputGuard{output};

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return false;
    if (textSize > 0
        && EVP_DecryptUpdate(ctx.get(), output.data(), &length, cipherText, static_cast<int>(textSize)) != 1)
        return false;
    // The tag must be set before the final step, which compares it. Until that succeeds the output
    // is unverified, so plain is assigned only afterwards.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1
        || EVP_DecryptFinal_ex(ctx.get(), output.data() + length, &finalLength) != 1)
        return false;

    plain.assign(reinterpret_cast<const char*>(output.data()), static_cast<std::size_t>(length + finalLength));
    return true;
}

// Looks at the prefix alone; a text reported as Local or Keyring may still fail to be read.
Platform::SecretForm LinuxProtectedData::secretForm(const std::string& stored)
{
    if (hasPrefix(stored, kKeyringPrefix))
        return Platform::SecretForm::Keyring;
    if (hasPrefix(stored, kProtectedPrefix))
        return Platform::SecretForm::Local;
    return Platform::SecretForm::Plain;
}

bool LinuxProtectedData::keyringAvailable()
{
    return SecretServiceStore::available();
}

bool LinuxProtectedData::storeSecret(const std::string& name, const std::string& plain, std::string& stored)
{
    // An empty name goes to the local form, since readSecret rejects a bare "ss1:".
    if (!name.empty() && SecretServiceStore::available() && SecretServiceStore::store(name, plain))
    {
        stored = kKeyringPrefix + name;
        return true;
    }
    // A locked or failing keyring is no reason to lose the value.
    return protectData(plain, stored);
}

bool LinuxProtectedData::readSecret(const std::string& stored, std::string& plain)
{
    plain.clear();
    if (!hasPrefix(stored, kKeyringPrefix))
        return unprotectData(stored, plain);
    const std::string name = stored.substr(kKeyringPrefix.size());
    bool found = false;
    // Looked for first: without a session bus libsecret would start one.
    if (name.empty() || !SecretServiceStore::available() || !SecretServiceStore::lookup(name, plain, found))
        return false;
    // A lookup can succeed without finding an item, which is still a failure for the caller.
    return found;
}

bool LinuxProtectedData::removeSecret(const std::string& stored)
{
    if (!hasPrefix(stored, kKeyringPrefix))
        return true;
    const std::string name = stored.substr(kKeyringPrefix.size());
    return !name.empty() && SecretServiceStore::available() && SecretServiceStore::remove(name);
}

} // namespace Nobrel::Platform
