/*
 * Answers two fixed XML records, a platform text with a server name and a one-entry plugin list,
 * to requests with a session, and a 404 command for every other route. The route is compared as a
 * whole string, and an unknown one gets its 404 without a session check.
 */
#include "server/StatusHandler.h"

#include "server/XmlAnswer.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

// Answers:
//   getsystemstatus     <status><OS>NOBREL_LINUX</OS><version>..</version></status>
//   getpluginlaunchlist <plugin><name>sync</name><title>Sync</title></plugin>
//   anything else       404 <command><result>false</result><message>notfound</message></command>

namespace Nobrel::Server {

StatusHandler::StatusHandler(ServerContext& context, std::string route) : HandlerBase(context, std::move(route))
{
}

StatusHandler::~StatusHandler() = default;

void StatusHandler::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (_route == "/core/getsystemstatus")
    {
        // When this is false nothing more is sent here, so the refusal is left to requireSession.
        if (requireSession(request, response))
            sendXml(response, Poco::Net::HTTPResponse::HTTP_OK,
                    XmlAnswer().add("status", {{"OS", OS_TEXT}, {"version", "nobrel-server 1"}}).str());
    }
    else if (_route == "/core/getpluginlaunchlist")
    {
        if (requireSession(request, response))
            sendXml(response, Poco::Net::HTTPResponse::HTTP_OK,
                    XmlAnswer().add("plugin", {{"name", "sync"}, {"title", "Sync"}}).str());
    }
    else
        sendXml(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, XmlAnswer::command("false", "notfound"));
}

} // namespace Nobrel::Server
