#pragma once

#include "server/HandlerBase.h"

#include <cstdint>

namespace Nobrel::Server {

/// File transfers: /core/downloadfile (with Range), /app/sync/getchecksum,
/// /upload (multipart, written at "Offset" into the client's staging area) and
/// /app/sync/skipupload. Every path is confined to the session account's
/// committed tree or staging area before the disk is touched.
class TransferHandler : public HandlerBase
{
public:
    TransferHandler(ServerContext& context, std::string route);
    ~TransferHandler() override;

    enum class RangeResult
    {
        Whole,         ///< no usable Range: answer the whole file
        Partial,       ///< answer bytes first..last
        Unsatisfiable, ///< answer 416
    };

    /// Reads one "bytes=" range of a file of size bytes. Several ranges or a
    /// malformed value count as none (the whole file).
    static RangeResult parseRange(const std::string& header, std::int64_t size, std::int64_t& first,
                                  std::int64_t& last);

protected:
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    void download(AccountStore& account, Poco::Net::HTTPServerRequest& request,
                  Poco::Net::HTTPServerResponse& response);
    void checksum(AccountStore& account, Poco::Net::HTTPServerResponse& response);
    void upload(AccountStore& account, Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void skipUpload(AccountStore& account, Poco::Net::HTTPServerResponse& response);

    /// The cut-after limit for this transfer, or -1.
    std::int64_t cutLimit();
};

} // namespace Nobrel::Server
