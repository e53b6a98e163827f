#pragma once

#include "server/HandlerBase.h"

namespace Nobrel::Server {

/// /core/getsystemstatus and /core/getpluginlaunchlist (session needed), and the
/// 404 answer of every path the server does not know.
class StatusHandler : public HandlerBase
{
public:
    /// The platform text this server reports; clients then send "/" paths.
    static constexpr const char* OS_TEXT = "NOBREL_LINUX";

    StatusHandler(ServerContext& context, std::string route);
    ~StatusHandler() override;

protected:
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace Nobrel::Server
