#include "ui/UpdateCheck.h"

#include "app/FSAppRunner.h"
#include "net/NobrelConnector.h"
#include "net/NobrelXmlParser.h"
#include "support/Util.h"
#include "ui/Prompter.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>
#include <Poco/URIStreamOpener.h>

#include <wx/defs.h>

#include <memory>

#ifndef NOBREL_UPDATE_HOST
#define NOBREL_UPDATE_HOST "updates.nobrelsync.invalid"
#endif

namespace Nobrel::Sync {

const char* const UpdateCheck::FEED_PATH = "/nobrelsync/live/nobrelsyncversion.xml";

std::string UpdateCheck::defaultFeedUrl()
{
    return std::string("http://") + NOBREL_UPDATE_HOST + FEED_PATH;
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
        // The connector registers the HTTP(S) stream factories.
        NobrelConnector connector(true);
        std::unique_ptr<std::istream> feed(Poco::URIStreamOpener::defaultOpener().open(Poco::URI(feedUrl)));
        records = NobrelXmlParser::parseNobrelXML("info", *feed);
    }
    catch (const Poco::Exception& e)
    {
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
    if (answer == wxYES && isWebAddress(url))
        Util::launchDefaultBrowser(url);
    return true;
}

} // namespace Nobrel::Sync
