#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Nobrel {

/// What the client needs to reach its account on the server: read once from
/// the stored settings (or the settings dialog, or the command line) and passed
/// by value to the connector and the engine.
struct SyncSettings
{
    /// The server's base URL ("http://host:port" or "https://...").
    std::string url;
    std::string profile;
    /// The password as typed; empty when only its digest is kept.
    std::string password;
    /// The SHA-1 digest sent at login; without one it is made from password.
    std::optional<std::string> sha1Password;
    /// The answer to the account's secret question, and its digest.
    std::string remoteAnswer;
    std::optional<std::string> sha1RemoteAnswer;
    /// This client's id on the server ("hostname") and the name users see.
    std::string clientId;
    std::string friendlyName;
    /// The server's platform as it answered the connection check ("os").
    std::string serverOs;
    /// An HTTP proxy for the connector's own requests; used when both are set.
    /// The port is the leading decimal number of its text.
    std::string proxyHost;
    std::string proxyPort;
    /// Transfer rate limits in bytes per second; 0: none.
    std::int64_t uploadLimit = 0;
    std::int64_t downloadLimit = 0;
};

} // namespace Nobrel
