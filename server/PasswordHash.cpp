/*
 * Turns a secret into a text that carries its own iteration count and salt, and checks a secret
 * against such a text. create draws a fresh salt and writes down everything derive was given
 * except the secret; verify gets those values back through parse and runs derive again. Hashes
 * made with different counts can therefore be stored side by side. parse is the one gate for
 * stored text, shared by verify and isValidEncoding.
 */
#include "server/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace Nobrel::Server {

namespace {

const char* const PREFIX = "pbkdf2-sha256";
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;
// Bounds the time one stored text can make verify spend.
constexpr int MAX_ITERATIONS = 10000000;

std::string toHex(const unsigned char* bytes, std::size_t size)
{
    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

// Takes either letter case. Empty text succeeds with no bytes, and a bad digit leaves out partly
// filled, so callers check both the result and the size.
bool fromHex(const std::string& text, std::vector<unsigned char>& out)
{
    if (text.size() % 2 != 0)
        return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        int hi = value(text[i]);
        int lo = value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// out must have room for HASH_BYTES.
bool derive(const std::string& secret, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out)
{
    return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(HASH_BYTES),
                             out) == 1;
}

// Meaningful only after parse has returned true; a refused text may leave salt or hash filled.
struct Parsed
{
    int iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

bool parse(const std::string& encoded, Parsed& parsed)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        // Empty pieces are kept, so a trailing "$" after the hash makes a fifth part and the text
        // is refused.
        std::size_t end = encoded.find('$', start);
        parts.push_back(encoded.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // At most 8 digits keeps the sum below at 99999999 or less, which fits an int, so it cannot
    // overflow before the range is checked.
    if (parts.size() != 4 || parts[0] != PREFIX || parts[1].empty() || parts[1].size() > 8)
        return false;
    int iterations = 0;
    for (char c : parts[1])
    {
        if (c < '0' || c > '9')
            return false;
        iterations = iterations * 10 + (c - '0');
    }
    if (iterations < PasswordHash::MIN_ITERATIONS || iterations > MAX_ITERATIONS)
        return false;
    // The salt may differ in length from create's but needs 8 bytes (16 hex digits). The hash must
    // be exactly HASH_BYTES, because verify compares that many bytes without looking at its size.
    if (!fromHex(parts[2], parsed.salt) || parsed.salt.size() < 8 || !fromHex(parts[3], parsed.hash) ||
        parsed.hash.size() != HASH_BYTES)
        return false;
    parsed.iterations = iterations;
    return true;
}

} // namespace

std::string PasswordHash::create(const std::string& secret, int iterations)
{
    // The same limits as in parse, so a text made here is not refused later for its count.
    if (iterations < MIN_ITERATIONS || iterations > MAX_ITERATIONS)
        return {};
    std::vector<unsigned char> salt(SALT_BYTES);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        return {};
    unsigned char hash[HASH_BYTES];
    if (!derive(secret, salt, iterations, hash))
        return {};
    return std::string(PREFIX) + "$" + std::to_string(iterations) + "$" + toHex(salt.data(), salt.size()) + "$" +
           toHex(hash, HASH_BYTES);
}

bool PasswordHash::verify(const std::string& secret, const std::string& encoded)
{
    Parsed parsed;
    if (!parse(encoded, parsed))
        return false;
    unsigned char hash[HASH_BYTES];
    if (!derive(secret, parsed.salt, parsed.iterations, hash))
        return false;
    return CRYPTO_memcmp(hash, parsed.hash.data(), HASH_BYTES) == 0;
}

bool PasswordHash::isValidEncoding(const std::string& encoded)
{
    Parsed parsed;
    return parse(encoded, parsed);
}

// Runs the same derive as verify, at the count create uses by default. The result is dropped, so
// the salt's content does not matter.
void PasswordHash::burnTime()
{
    std::vector<unsigned char> salt(SALT_BYTES, 0);
    unsigned char hash[HASH_BYTES];
    derive("", salt, DEFAULT_ITERATIONS, hash);
}

} // namespace Nobrel::Server
