/*
 * Reads a small XML feed over HTTP or HTTPS and offers the download page when the feed's version
 * passes the comparison with the program's own. feedUrlFor picks the address; checkForUpdate
 * fetches through readFeed, parses, compares and asks. Fetch and parse failures end as a log line
 * and false, without a message box.
 */
#include "ui/UpdateCheck.h"

#include "app/FSAppRunner.h"
#include "net/NobrelConnector.h"
#include "net/NobrelXmlParser.h"
#include "support/Timing.h"
#include "support/Util.h"
#include "ui/Prompter.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <wx/defs.h>

#include <memory>
#include <sstream>

#ifndef NOBREL_UPDATE_HOST
#define NOBREL_UPDATE_HOST "updates.nobrelsync.invalid"
#endif

namespace Nobrel::Sync {

const char* const UpdateCheck::FEED_PATH = "/nobrelsync/live/nobrelsyncversion.xml";

namespace {

/// A feed is a few hundred bytes; more is not a feed.
constexpr std::size_t kMaxFeedBytes = 1024 * 1024;

/// The feed's body; throws a Poco exception when it cannot be had.
std::string readFeed(const std::string& feedUrl)
{
    // The address is split: the request carries path and query, such as /a?b=1, while scheme, host
    // and port go to the session. A malformed address throws here, inside checkForUpdate's try
    // block.
    const Poco::URI uri(feedUrl);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    // The home server may speak HTTPS: the session uses the client's TLS set-up.
    std::string body = NobrelConnector::exchangeBounded(uri.getScheme() + "://" + uri.getAuthority(), request,
                                                        Timing::current().connectorTimeoutSec, kMaxFeedBytes,
                                                        feedUrl, response);
    // Thrown as a Poco exception so that checkForUpdate handles it like a failed connection.
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw Poco::IOException("HTTP status " + std::to_string(static_cast<int>(response.getStatus())));
    return body;
}

} // namespace

std::string UpdateCheck::defaultFeedUrl()
{
    return std::string("http://") + NOBREL_UPDATE_HOST + FEED_PATH;
}

std::string UpdateCheck::feedUrlFor(const std::string& configured, const std::string& serverUrl)
{
    if (isWebAddress(configured))
        return configured;
    if (isWebAddress(serverUrl))
    {
        std::string base = serverUrl;
        // FEED_PATH starts with a slash, so trailing ones go: an address ending in /x// is cut to
        // /x first.
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        return base + FEED_PATH;
    }
    return defaultFeedUrl();
}

bool UpdateCheck::isWebAddress(const std::string& url)
{
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

bool UpdateCheck::checkForUpdate(const std::string& feedUrl, Prompter& prompter)
{
    RecordList records;
    try
    {
        std::istringstream feed(readFeed(feedUrl));
        records = NobrelXmlParser::parseNobrelXML("info", feed);
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so its handler must come first for
        // displayText to be logged.
        Poco::Logger::get("root").information("Update check failed: " + e.displayText());
        return false;
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("root").information(std::string("Update check failed: ") + e.what());
        return false;
    }
    if (records.empty())
        return false;
    const RecordMap& info = records.front();
    if (!Util::compareVersions(FSAppRunner::VERSION, recordValue(info, "version"), true))
        return false;
    const int answer = prompter.showMessage(
        "A new sync application is now available. Updating is highly recommended. Download the new version now?",
        "New Update Available", wxYES_NO | wxICON_QUESTION);
    const std::string url = recordValue(info, "win32url");
    // The address comes from the feed, so its scheme is tested before launch; another scheme opens
    // nothing, yet the result stays true.
    if (answer == wxYES && isWebAddress(url))
        Util::launchDefaultBrowser(url);
    return true;
}

} // namespace Nobrel::Sync
