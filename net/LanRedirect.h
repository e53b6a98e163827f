#pragma once

#include <string>

namespace Nobrel {

/// Whether the server's LAN address (the Location of its start page redirect)
/// may be used instead of the configured URL. The login goes wherever it
/// points, so it must keep the configured scheme (never https to http) and
/// name an address of a local network: loopback, RFC 1918, link-local, IPv6
/// unique-local or link-local. A host name is refused, since what it resolves
/// to later may not be what was checked now.
class LanRedirect
{
public:
    /// Empty when location may be used; otherwise why not, in words for the log.
    static std::string refusal(const std::string& configuredUrl, const std::string& location);
    /// An IP address literal (IPv6 without brackets) or "localhost" of a local network.
    static bool isLocalHost(const std::string& host);
};

} // namespace Nobrel
