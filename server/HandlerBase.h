#pragma once

#include "server/BodyBudget.h"
#include "server/ServerContext.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace Nobrel::Server {

class ChunkedBodyReader;

/// What every request handler does around its own work: the answer delay fault,
/// one log line per request (never a body, so no secret reaches the log), the
/// session check, a 400 answer for a malformed request (a query with a bad
/// escape or too many fields, a form that does not parse, a body shorter than
/// announced), and a 500 answer for an unexpected error. One object serves one
/// request on one server thread.
class HandlerBase : public Poco::Net::HTTPRequestHandler
{
public:
    /// Bodies of sync messages are refused above this size (the client's own
    /// answer limit); the server's --max-body-size may set a lower one.
    static constexpr std::int64_t MAX_MESSAGE_BYTES = 104857600;
    /// Login forms and other small bodies.
    static constexpr std::int64_t MAX_FORM_BYTES = 65536;
    /// A refused request's body is read and dropped up to this size.
    static constexpr std::int64_t MAX_DRAIN_BYTES = 8 * 1024 * 1024;

    HandlerBase(ServerContext& context, std::string route);
    ~HandlerBase() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) final;

    /// The budget that bodies read into memory take their size from; none
    /// (the default) bounds only each body's size.
    void setBodyBudget(BodyBudget* budget);

protected:
    /// The handler's own work.
    virtual void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) = 0;

    /// The account of the request's session cookie; null after answering 401.
    AccountStore* requireSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    /// A query parameter's decoded value; empty when absent.
    std::string query(const std::string& name) const;
    bool hasQuery(const std::string& name) const;

    /// Reads the whole body into memory, up to limit bytes (and at most the
    /// server's --max-body-size); false after answering 413 when larger, or
    /// 503 when the memory for bodies stayed spent (--body-memory,
    /// --body-wait). A body that ends before its announced length throws
    /// (answered 400). A chunked body is read too (the connection then closes
    /// after the answer); a request with neither length nor chunks has none.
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
    /// Answers 400 "badrequest" unless something was sent already; the body
    /// is dropped first as far as drainBody goes.
    void answerBadRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                          const std::string& why);

    /// A stream over a chunked body, decoded by ChunkedBodyReader straight
    /// from the connection; null when the body was taken already or the
    /// request has no connection of its own.
    std::unique_ptr<std::istream> openChunked(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response,
                                              std::unique_ptr<ChunkedBodyReader>& reader);

    Poco::URI::QueryParameters _query;
    bool _cut = false;
    bool _bodyTaken = false;
    BodyBudget* _budget = nullptr;
    BodyBudget::Reservation _reservation;
};

} // namespace Nobrel::Server
