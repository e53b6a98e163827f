/*
 * Tries out server settings before anyone stores them. check goes from cheap to costly: validate
 * looks at the text without any network, then a connector of its own logs in, then two queries ask
 * for the server's system and its plugins. The first step that fails decides the Result, and
 * message turns that into the text for the user. query swallows network and parse errors into
 * false after logging them, so getServerOS and isSyncAppInstalled answer with an empty string or
 * false instead of throwing.
 */
#include "app/ConnectionCheck.h"

#include "net/NobrelConnector.h"
#include "net/NobrelXmlParser.h"
#include "support/Timing.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <sstream>

namespace Nobrel::Sync {

const char* const ConnectionCheck::CAPTION = "Failed To Connect";
const char* const ConnectionCheck::BUSY_TEXT = "Checking connection, Please wait...";

namespace {

/// Status and plugin answers are a few hundred bytes; more is not a server of ours.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

/// GET uri with the connector's session and the records named recordName of the
/// answer. False when not logged in or on any error.
bool query(const NobrelConnector& connector, const std::string& uri, const std::string& recordName,
           RecordList& records)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    // Without a session nothing is sent and nothing is logged.
    if (!connector.addSessionCookies(request))
        return false;
    try
    {
        Poco::Net::HTTPResponse response;
        // The exchange is limited in time and to 1 MiB, and the parser gets the finished answer as
        // a stream.
        std::istringstream answer(NobrelConnector::exchangeBounded(
            connector.getBaseUrl(), request, Timing::current().syncRequestTimeoutSec, kMaxAnswerBytes, uri, response));
        records = NobrelXmlParser::parseNobrelXML(recordName, answer);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        // Caught ahead of std::exception, its base class, because displayText carries more detail
        // than what.
        Poco::Logger::get("root").error(uri + " failed: " + e.displayText());
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("root").error(uri + " failed: " + e.what());
    }
    return false;
}

} // namespace

std::string ConnectionCheck::message(Result result)
{
    // There is no default label, so that a compiler can warn when a new Result has no text; the
    // return after the switch serves values outside the enumeration.
    switch (result)
    {
    case Result::Ok:
        return {};
    case Result::InvalidUrl:
        return "Invalid Device URL specified";
    case Result::InvalidAccount:
        return "Invalid account specified";
    case Result::InvalidPassword:
        return "Invalid password specified";
    case Result::LoginRefused:
        return "Failed to connect to Nobrel Server. Verify that the login information is correct.";
    case Result::NoAnswer:
        return "Failed to connect to Nobrel Server. Verify that the software is running.";
    case Result::CloudServer:
        return "Failed to connect to Nobrel Server. Not a valid Desktop Server.";
    case Result::SyncAppMissing:
        return "Failed to connect to Nobrel Server. Verify that the sync app is installed on the server";
    }
    return {};
}

ConnectionCheck::Result ConnectionCheck::validate(const std::string& url, const std::string& account,
                                                  const std::string& password)
{
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return Result::InvalidUrl;
    if (account.empty())
        return Result::InvalidAccount;
    if (password.empty())
        return Result::InvalidPassword;
    return Result::Ok;
}

// The text arguments must not refer to fields of settings, which is emptied before they are copied
// into it.
ConnectionCheck::Result ConnectionCheck::check(const std::string& url, const std::string& account,
                                               const std::string& password, const std::string& remoteAnswer,
                                               SyncSettings& settings)
{
    Result result = validate(url, account, password);
    if (result != Result::Ok)
        return result;

    // Starts from an empty object so that nothing of earlier settings, such as another server's
    // OS, survives.
    settings = SyncSettings();
    settings.url = url;
    settings.profile = account;
    settings.password = password;
    settings.remoteAnswer = remoteAnswer;

    NobrelConnector connector(settings, true);
    connector.Authenticate(false);
    // A login that the server turned down is told apart from one that got no usable answer, since
    // the user has to correct different things.
    if (!connector.isLoggedIn())
        return connector.hasLoginFailed() ? Result::LoginRefused : Result::NoAnswer;

    // An empty answer is not taken for a cloud server; the plugin query then decides.
    const std::string os = getServerOS(connector);
    if (os == "NOBREL_CLOUD")
        return Result::CloudServer;
    settings.serverOs = os;
    // A failed query gives the same result as a list without the plugin.
    if (!isSyncAppInstalled(connector))
        return Result::SyncAppMissing;
    return Result::Ok;
}

std::string ConnectionCheck::getServerOS(const NobrelConnector& connector)
{
    RecordList records;
    // An answer without a matching record counts as unknown, and the test for empty guards the
    // call of front.
    if (!query(connector, "/core/getsystemstatus", "status", records) || records.empty())
        return {};
    return recordValue(records.front(), "OS");
}

bool ConnectionCheck::isSyncAppInstalled(const NobrelConnector& connector)
{
    RecordList records;
    if (!query(connector, "/core/getpluginlaunchlist", "plugin", records))
        return false;
    for (const RecordMap& record : records)
    {
        // Null records are passed over, and count comes before at, which would throw for a record
        // without a name. The match is exact, so "Sync" does not count.
        if (record && record->count("name") && record->at("name") == "sync")
            return true;
    }
    return false;
}

} // namespace Nobrel::Sync
