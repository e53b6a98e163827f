#pragma once

#include <string>

namespace Nobrel::Server {

/// Salted slow hashes of the secrets clients send (the SHA-1 hex text of a
/// password or secret answer): PBKDF2-HMAC-SHA256 with a random 16-byte salt.
/// Encoded as "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>". Stateless and
/// safe for concurrent use.
class PasswordHash
{
public:
    static constexpr int DEFAULT_ITERATIONS = 120000;
    /// Stored hashes with fewer iterations are refused as too weak to trust.
    static constexpr int MIN_ITERATIONS = 100000;

    /// A new encoded hash of secret; empty when the random source fails.
    static std::string create(const std::string& secret, int iterations = DEFAULT_ITERATIONS);

    /// True when secret matches the encoded hash. The comparison takes the same
    /// time wherever the bytes differ; a malformed encoding never matches.
    static bool verify(const std::string& secret, const std::string& encoded);

    /// True when encoded has the form create() produces.
    static bool isValidEncoding(const std::string& encoded);

    /// Spends the time of one verify, for unknown accounts, so that a wrong
    /// account name answers as slowly as a wrong password.
    static void burnTime();
};

} // namespace Nobrel::Server
