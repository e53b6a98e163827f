#pragma once

#include "server/ServerContext.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

namespace Nobrel::Server {

/// Routes each request path to its handler class. Called by the server's
/// connection threads; keeps no state of its own, so safe for concurrent use.
class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit RequestHandlerFactory(ServerContext& context);
    ~RequestHandlerFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    ServerContext& _context;
};

} // namespace Nobrel::Server
