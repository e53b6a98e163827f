#pragma once

#include <string>

namespace Nobrel {

/// Characters percent-encoded in every form and query value on top of the
/// always-encoded ones listed at encodeQueryValue.
extern const char* const kQueryReservedCharacters;

/// value percent-encoded for a form body or a query: letters, digits and
/// "-_.~" stay, controls, blanks, bytes from 0x7F, "%<>{}|\\\"^`" and the reserved
/// set become "%" and two uppercase hex digits, anything else (",", "[") stays.
std::string encodeQueryValue(const std::string& value);

/// path in the separator style of the server's platform: "\" when serverOs is
/// empty or "NOBREL_WIN32", else "/". Applied to a whole path just before it
/// is encoded into a request.
std::string toServerPathStyle(const std::string& path, const std::string& serverOs);

} // namespace Nobrel
