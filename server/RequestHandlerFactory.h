#pragma once

#include "server/ServerContext.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

namespace Nobrel::Server {

class BodyBudget;

/// Routes each request path to its handler class, and gives every handler the
/// budget of memory for bodies. Called by the server's connection threads;
/// keeps no state of its own, so safe for concurrent use.
class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    /// budget may be null: bodies are then bounded one by one only.
    explicit RequestHandlerFactory(ServerContext& context, BodyBudget* budget = nullptr);
    ~RequestHandlerFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    ServerContext& _context;
    BodyBudget* _budget;
};

} // namespace Nobrel::Server
