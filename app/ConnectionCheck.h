#pragma once

#include "net/SyncSettings.h"
#include "support/RecordMap.h"

#include <string>

namespace Nobrel { class NobrelConnector; }

namespace Nobrel::Sync {

/// The check of new server settings before they are stored: the form of the
/// values, a login with a connector of its own, a desktop (not cloud) server, and
/// the sync application on it. Shared by the settings dialog and the command-line
/// client. Blocks for the login and the two queries; shares nothing with the
/// worker.
class ConnectionCheck
{
public:
    enum class Result
    {
        Ok,
        InvalidUrl,
        InvalidAccount,
        InvalidPassword,
        LoginRefused,
        NoAnswer,
        CloudServer,
        SyncAppMissing
    };

    /// Caption of the failure message box.
    static const char* const CAPTION;
    /// Shown while the check runs.
    static const char* const BUSY_TEXT;

    /// The failure text of a result; empty for Ok.
    static std::string message(Result result);

    /// Checks the values, builds the settings (URL, profile, password, secret
    /// answer) and checks them against the server. On Ok they also hold the
    /// server's OS; otherwise they are whatever was built and must not be stored.
    static Result check(const std::string& url, const std::string& account, const std::string& password,
                        const std::string& remoteAnswer, SyncSettings& settings);

    /// The form of the values alone: the URL starts with "http://" or "https://"
    /// (exact case), account and password are not empty.
    static Result validate(const std::string& url, const std::string& account, const std::string& password);

    /// "OS" of the first "status" record of "/core/getsystemstatus"; empty when
    /// the connector is not logged in, on any error, or without such a record.
    static std::string getServerOS(const NobrelConnector& connector);
    /// Whether "/core/getpluginlaunchlist" names a plugin "sync".
    static bool isSyncAppInstalled(const NobrelConnector& connector);
};

} // namespace Nobrel::Sync
