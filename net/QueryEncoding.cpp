/*
 * Prepares text for requests: one function percent-encodes a value byte by byte, the other unifies
 * a path's separators. The path function has to run first, because encoding turns both separators
 * into escapes it would no longer find.
 */
#include "net/QueryEncoding.h"

#include <algorithm>
#include <cstring>

namespace Nobrel {

const char* const kQueryReservedCharacters = "#:?/\\$@!^&*()-;'><=+";

std::string encodeQueryValue(const std::string& value)
{
    // Written out rather than Poco::URI::encode, whose set of always-encoded
    // characters grew between versions (",[]!*'()$"): the bytes sent must not
    // depend on the library version.
    static const char* const alwaysEncoded = "%<>{}|\\\"^`";
    static const char* const hex = "0123456789ABCDEF";
    const std::string reserved(kQueryReservedCharacters);
    std::string encoded;
    encoded.reserve(value.size());
    for (char c : value)
    {
        // Where char is signed, 0xE9 would be negative and so would the table index below; as
        // unsigned it splits into 14 and 9, giving "%E9".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        // The plain test comes first, so "-" stays as it is although the reserved set contains it.
        if (!plain && (byte <= 0x20 || byte >= 0x7F || std::strchr(alwaysEncoded, c) != nullptr ||
                       reserved.find(c) != std::string::npos))
        {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
        else
        {
            encoded += c;
        }
    }
    return encoded;
}

std::string toServerPathStyle(const std::string& path, const std::string& serverOs)
{
    std::string result(path);
    if (serverOs.empty() || serverOs == "NOBREL_WIN32")
        std::replace(result.begin(), result.end(), '/', '\\');
    else
        std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

} // namespace Nobrel
