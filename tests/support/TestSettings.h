#pragma once

#include "net/SyncSettings.h"

#include <map>
#include <stdexcept>
#include <string>

namespace Nobrel::Test {

/// Settings from the names the stored configuration uses, so a table of cases
/// can say which fields are there at all (a digest present but empty is sent
/// empty; an absent one is made from the password).
inline SyncSettings settingsFrom(const std::map<std::string, std::string>& fields)
{
    SyncSettings settings;
    for (const auto& [name, value] : fields)
    {
        if (name == "url")
            settings.url = value;
        else if (name == "profile")
            settings.profile = value;
        else if (name == "password")
            settings.password = value;
        else if (name == "sha1password")
            settings.sha1Password = value;
        else if (name == "remoteans")
            settings.remoteAnswer = value;
        else if (name == "sha1remoteans")
            settings.sha1RemoteAnswer = value;
        else if (name == "hostname")
            settings.clientId = value;
        else if (name == "friendlyname")
            settings.friendlyName = value;
        else if (name == "os")
            settings.serverOs = value;
        else if (name == "httpproxyhost")
            settings.proxyHost = value;
        else if (name == "httpproxyport")
            settings.proxyPort = value;
        else
            throw std::invalid_argument("no such setting: " + name);
    }
    return settings;
}

} // namespace Nobrel::Test
