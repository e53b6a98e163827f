/*
 * Picks the handler object for a request from its method and path, and hands it over with the
 * shared body budget attached. The path is taken out of the request target first, then tested
 * against fixed sets of names in a chain where the first match wins, so the order of the tests
 * matters. Requests that lack a needed length are caught ahead of the ordinary routes. What
 * matches no route still gets a handler, so the result is never null.
 */
#include "server/RequestHandlerFactory.h"

#include "server/LoginHandler.h"
#include "server/StatusHandler.h"
#include "server/SyncHandler.h"
#include "server/TransferHandler.h"
#include "server/UpdateFeedHandler.h"
#include "server/XmlAnswer.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <set>

namespace Nobrel::Server {

namespace {

/// Answers 411: a login form must say its length (the form reader would
/// otherwise read until the client closes), and an upload must have a length
/// or chunks.
class LengthRequiredHandler : public HandlerBase
{
public:
    LengthRequiredHandler(ServerContext& context, std::string route) : HandlerBase(context, std::move(route)) {}

protected:
    void handle(Poco::Net::HTTPServerRequest& /*request*/, Poco::Net::HTTPServerResponse& response) override
    {
        // Nothing here reads the request's body, so its bytes may still follow on this connection;
        // kept open, it could take them for the start of the next request.
        response.setKeepAlive(false);
        sendXml(response, Poco::Net::HTTPResponse::HTTP_LENGTH_REQUIRED, XmlAnswer::command("false", "lengthrequired"));
    }
};

} // namespace

RequestHandlerFactory::RequestHandlerFactory(ServerContext& context, BodyBudget* budget)
    : _context(context), _budget(budget)
{
}

RequestHandlerFactory::~RequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    // Built once, at the first call, and only read after that, so connection threads can share the
    // sets without a lock.
    static const std::set<std::string> login{"/", "/core/getauthenticationinfo", "/core/loginprofile",
                                             "/core/authenticateprofile", "/core/loginguest"};
    static const std::set<std::string> sync{"/app/sync/lock",         "/app/sync/unlock",
                                            "/app/sync/refreshlock",  "/app/sync/getsyncdelta",
                                            "/app/sync/begintransaction", "/app/sync/endtransaction"};
    static const std::set<std::string> forms{"/core/loginprofile", "/core/authenticateprofile", "/core/loginguest"};
    static const std::set<std::string> transfer{"/core/downloadfile", "/app/sync/getchecksum", "/upload",
                                                "/app/sync/skipupload"};
    std::string path;
    try
    {
        path = Poco::URI(request.getURI()).getPath();
    }
    catch (const Poco::SyntaxException&)
    {
        // This text is in none of the sets, so the request falls through to the last branch and
        // StatusHandler.
        path = "(malformed)";
    }
    HandlerBase* handler = nullptr;
    const bool post = request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST;
    // Stands before the login test because the form paths are in both sets: a POST to
    // /core/loginguest without Content-Length stops here, even when chunked, while a chunked
    // /upload goes on to TransferHandler.
    if (post && !request.hasContentLength() &&
        (forms.count(path) || (path == "/upload" && !request.getChunkedTransferEncoding())))
        handler = new LengthRequiredHandler(_context, path);
    else if (login.count(path))
        handler = new LoginHandler(_context, path);
    else if (sync.count(path))
        handler = new SyncHandler(_context, path);
    else if (transfer.count(path))
        handler = new TransferHandler(_context, path);
    else if (path == "/nobrelsync/live/nobrelsyncversion.xml")
        handler = new UpdateFeedHandler(_context, path);
    else
    {
        // Unknown paths are not echoed into the log. A malformed target is
        // answered 400 by the handler's own check of the target.
        if (path != "/core/getsystemstatus" && path != "/core/getpluginlaunchlist")
            path = "(unknown path)";
        handler = new StatusHandler(_context, path);
    }
    handler->setBodyBudget(_budget);
    return handler;
}

} // namespace Nobrel::Server
