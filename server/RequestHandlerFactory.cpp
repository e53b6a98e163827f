#include "server/RequestHandlerFactory.h"

#include "server/LoginHandler.h"
#include "server/StatusHandler.h"
#include "server/SyncHandler.h"
#include "server/TransferHandler.h"
#include "server/UpdateFeedHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/URI.h>

#include <set>

namespace Nobrel::Server {

RequestHandlerFactory::RequestHandlerFactory(ServerContext& context) : _context(context)
{
}

RequestHandlerFactory::~RequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    static const std::set<std::string> login{"/", "/core/getauthenticationinfo", "/core/loginprofile",
                                             "/core/authenticateprofile", "/core/loginguest"};
    static const std::set<std::string> sync{"/app/sync/lock",         "/app/sync/unlock",
                                            "/app/sync/refreshlock",  "/app/sync/getsyncdelta",
                                            "/app/sync/begintransaction", "/app/sync/endtransaction"};
    static const std::set<std::string> transfer{"/core/downloadfile", "/app/sync/getchecksum", "/upload",
                                                "/app/sync/skipupload"};
    std::string path;
    try
    {
        path = Poco::URI(request.getURI()).getPath();
    }
    catch (const Poco::SyntaxException&)
    {
        path = "(malformed)";
    }
    if (login.count(path))
        return new LoginHandler(_context, path);
    if (sync.count(path))
        return new SyncHandler(_context, path);
    if (transfer.count(path))
        return new TransferHandler(_context, path);
    if (path == "/nobrelsync/live/nobrelsyncversion.xml")
        return new UpdateFeedHandler(_context, path);
    // Unknown paths are not echoed into the log.
    if (path != "/core/getsystemstatus" && path != "/core/getpluginlaunchlist")
        path = "(unknown path)";
    return new StatusHandler(_context, path);
}

} // namespace Nobrel::Server
