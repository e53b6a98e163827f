#pragma once

#include "server/ServerContext.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <cstdint>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace Nobrel::Server {

/// What every request handler does around its own work: the answer delay fault,
/// one log line per request (never a body, so no secret reaches the log), the
/// session check, and a 500 answer for an unexpected error. One object serves
/// one request on one server thread.
class HandlerBase : public Poco::Net::HTTPRequestHandler
{
public:
    /// Bodies of sync messages are refused above this size (the client's own
    /// answer limit).
    static constexpr std::int64_t MAX_MESSAGE_BYTES = 104857600;
    /// Login forms and other small bodies.
    static constexpr std::int64_t MAX_FORM_BYTES = 65536;
    /// A refused request's body is read and dropped up to this size.
    static constexpr std::int64_t MAX_DRAIN_BYTES = 8 * 1024 * 1024;

    HandlerBase(ServerContext& context, std::string route);
    ~HandlerBase() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) final;

protected:
    /// The handler's own work.
    virtual void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) = 0;

    /// The account of the request's session cookie; null after answering 401.
    AccountStore* requireSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    /// A query parameter's decoded value; empty when absent.
    std::string query(const std::string& name) const;
    bool hasQuery(const std::string& name) const;

    /// Reads the whole body up to limit bytes; false (and 413 answered) when larger.
    bool readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  std::int64_t limit, std::string& body);

    /// Reads and drops up to limit bytes of an unwanted body, so that the answer
    /// reaches a client still sending; false when more was left (the connection
    /// is then closed after the answer).
    bool drainBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                   std::int64_t limit = MAX_DRAIN_BYTES);
    /// The same for a body read from another stream than the request's own.
    static bool drainBody(std::istream& in, Poco::Net::HTTPServerResponse& response,
                          std::int64_t limit = MAX_DRAIN_BYTES);

    static void sendXml(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                        const std::string& xml);
    static void sendBytes(Poco::Net::HTTPServerResponse& response, const std::string& contentType,
                          const void* bytes, std::size_t size);

    /// Drops the connection without an answer (the cut fault): shuts the socket
    /// down and throws, so the server closes it.
    [[noreturn]] void cutConnection(Poco::Net::HTTPServerRequest& request);

    ServerContext& _context;
    const std::string _route;

private:
    Poco::URI::QueryParameters _query;
    bool _cut = false;
};

} // namespace Nobrel::Server
