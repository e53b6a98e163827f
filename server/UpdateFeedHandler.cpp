/*
 * Reads the configured feed file from disk anew for each request, so a replaced file is served
 * without a restart. An empty path, a file that cannot be opened, a read error and an oversized
 * file all end in the same 404 answer.
 */
#include "server/UpdateFeedHandler.h"

#include "server/XmlAnswer.h"

#include <Poco/Net/HTTPServerResponse.h>

#include <fstream>

namespace Nobrel::Server {

UpdateFeedHandler::UpdateFeedHandler(ServerContext& context, std::string route)
    : HandlerBase(context, std::move(route))
{
}

UpdateFeedHandler::~UpdateFeedHandler() = default;

void UpdateFeedHandler::handle(Poco::Net::HTTPServerRequest& /*request*/, Poco::Net::HTTPServerResponse& response)
{
    const std::string& file = _context.config().updateFeedFile;
    std::string feed;
    bool ok = false;
    if (!file.empty())
    {
        std::ifstream in(file, std::ios::binary);
        if (in)
        {
            // One byte past the limit tells an oversized file.
            feed.resize(static_cast<std::size_t>(MAX_FEED_BYTES + 1));
            in.read(feed.data(), static_cast<std::streamsize>(feed.size()));
            feed.resize(static_cast<std::size_t>(in.gcount()));
            // A file shorter than the buffer sets the stream's fail and end bits, which is normal
            // here, so only the bad bit counts as an error.
            ok = !in.bad() && feed.size() <= static_cast<std::size_t>(MAX_FEED_BYTES);
        }
    }
    if (!ok)
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, XmlAnswer::command("false", "notfound"));
        return;
    }
    sendBytes(response, "text/xml", feed.data(), feed.size());
}

} // namespace Nobrel::Server
