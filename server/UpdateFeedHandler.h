#pragma once

#include "server/HandlerBase.h"

namespace Nobrel::Server {

/// /nobrelsync/live/nobrelsyncversion.xml: the configured update feed file as
/// it is (the client reads its "info" record), 404 when none is configured.
/// No session: the client's update check sends no cookie.
class UpdateFeedHandler : public HandlerBase
{
public:
    /// Feed files larger than this are not served.
    static constexpr std::int64_t MAX_FEED_BYTES = 1024 * 1024;

    UpdateFeedHandler(ServerContext& context, std::string route);
    ~UpdateFeedHandler() override;

protected:
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace Nobrel::Server
