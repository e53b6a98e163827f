#pragma once

#include <string>

namespace Nobrel::Sync {

class Prompter;

/// The check for a newer release: reads the feed's first "info" record and,
/// when its "version" is newer than ours, offers its download page ("win32url";
/// only http and https addresses are opened). The feed comes from the home
/// server the client is configured for, unless the configuration file names
/// another. Blocks the GUI thread while it reads.
class UpdateCheck
{
public:
    static const char* const FEED_PATH;

    /// "http://" + the build's update host + FEED_PATH.
    static std::string defaultFeedUrl();
    /// Where to read the feed: configured when it is a web address (the
    /// configuration file's "updatefeed"), else the home server's own feed
    /// (serverUrl + FEED_PATH), else defaultFeedUrl.
    static std::string feedUrlFor(const std::string& configured, const std::string& serverUrl);
    /// True when a newer version was offered, whatever the answer; false when
    /// there is none or the feed cannot be read.
    static bool checkForUpdate(const std::string& feedUrl, Prompter& prompter);
    /// Whether an address may be handed to the browser.
    static bool isWebAddress(const std::string& url);
};

} // namespace Nobrel::Sync
