/*
 * Wraps a derived handler's handle() in the steps that requests share: delay, query parsing, error
 * answers, release of body memory and the log line. handleRequest() drives them and decides
 * whether an exception still becomes a 400 or 500 or travels on to the connection. readBody() and
 * drainBody() both use openChunked() for chunked input, which hands a body out once and records
 * that in _bodyTaken. Draining and chunk decoding may turn keep-alive off, so they have to happen
 * before sendXml() writes the headers.
 */
#include "server/HandlerBase.h"

#include "server/ChunkedBodyReader.h"
#include "server/ConnectionGuard.h"
#include "server/RequestSyntax.h"
#include "server/XmlAnswer.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <chrono>
#include <istream>

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

/// Exceptions that only malformed input raises: a percent escape or number
/// that does not parse, a form with too many or too long fields, a body whose
/// framing is broken.
bool isMalformedInput(const Poco::Exception& e)
{
    // The casts match derived classes too. readBody() throws MessageException for a broken or
    // short body, which becomes a 400 through this test; the plain NetException of cutConnection()
    // is a base of that class and does not match.
    return dynamic_cast<const Poco::SyntaxException*>(&e) != nullptr ||
           dynamic_cast<const Poco::DataFormatException*>(&e) != nullptr ||
           dynamic_cast<const Poco::Net::HTMLFormException*>(&e) != nullptr ||
           dynamic_cast<const Poco::Net::MessageException*>(&e) != nullptr;
}

} // namespace

HandlerBase::HandlerBase(ServerContext& context, std::string route) : _context(context), _route(std::move(route))
{
}

HandlerBase::~HandlerBase() = default;

void HandlerBase::setBodyBudget(BodyBudget* budget)
{
    _budget = budget;
}

void HandlerBase::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (_context.faults().delayMs > 0)
        Poco::Thread::sleep(_context.faults().delayMs);
    std::string malformed;
    try
    {
        Poco::URI uri(request.getURI());
        if (!RequestSyntax::parseQuery(uri.getRawQuery(), RequestSyntax::MAX_QUERY_FIELDS, _query))
            malformed = "query with a bad escape or too many fields";
    }
    catch (const Poco::SyntaxException&)
    {
        malformed = "request target does not parse";
    }
    if (!malformed.empty())
        answerBadRequest(request, response, malformed);
    else
    {
        try
        {
            handle(request, response);
        }
        catch (const Poco::Exception& e)
        {
            const ConnectionActivity* activity = ConnectionGuard::current();
            const bool cutByGuard =
                activity != nullptr && activity->expiry() != ConnectionActivity::Expiry::None;
            // Once headers are out or the socket is cut, a second answer would corrupt the stream
            // or go nowhere. The exception is passed on so that the connection's loop ends.
            if (_cut || response.sent() || cutByGuard)
            {
                logger().information(request.clientAddress().host().toString() + " " + request.getMethod() + " " +
                                     _route + " ended early: " + e.displayText());
                _reservation.reset();
                throw;
            }
            if (isMalformedInput(e))
            {
                // Only the kind: the message may quote the input (a password).
                response.setKeepAlive(false);
                answerBadRequest(request, response, e.name());
            }
            else
            {
                // The detail goes to the log alone and the client gets a fixed code. Keep-alive
                // goes off because the handler may have stopped anywhere in the body.
                logger().error("Error serving " + _route + ": " + e.displayText());
                response.setKeepAlive(false);
                sendXml(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                        XmlAnswer::command("false", "servererror"));
            }
        }
        catch (const std::exception& e)
        {
            // Poco::Exception derives from std::exception, so its clause has to stand first; this
            // one gets the rest, such as a failed allocation.
            if (_cut || response.sent())
            {
                _reservation.reset();
                throw;
            }
            logger().error("Error serving " + _route + ": " + e.what());
            response.setKeepAlive(false);
            sendXml(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                    XmlAnswer::command("false", "servererror"));
        }
    }
    _reservation.reset();
    logger().information(request.clientAddress().host().toString() + " " + request.getMethod() + " " + _route +
                         " " + std::to_string(static_cast<int>(response.getStatus())));
}

void HandlerBase::answerBadRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                   const std::string& why)
{
    logger().information(request.clientAddress().host().toString() + " " + request.getMethod() + " " + _route +
                         " malformed: " + why);
    if (response.sent())
        return;
    try
    {
        drainBody(request, response);
    }
    catch (const Poco::Exception&)
    {
        // The rest of the body is unreadable too: the connection closes.
        response.setKeepAlive(false);
    }
    sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("false", "badrequest"));
}

// A caller has to return at once on null, since the 401 is already sent. A valid session whose
// account has no store gets the same 401 as an unknown cookie.
AccountStore* HandlerBase::requireSession(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    Poco::Net::NameValueCollection cookies;
    request.getCookies(cookies);
    std::string account;
    if (cookies.has(SessionManager::COOKIE_NAME) &&
        _context.sessions().lookup(cookies.get(SessionManager::COOKIE_NAME), account))
    {
        if (AccountStore* store = _context.account(account))
            return store;
    }
    sendXml(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, XmlAnswer::command("false", "notloggedin"));
    return nullptr;
}

std::string HandlerBase::query(const std::string& name) const
{
    // The first match wins when a name is repeated. An absent name and an empty value both give an
    // empty string; hasQuery() tells them apart.
    for (const auto& [key, value] : _query)
        if (key == name)
            return value;
    return {};
}

bool HandlerBase::hasQuery(const std::string& name) const
{
    for (const auto& entry : _query)
        if (entry.first == name)
            return true;
    return false;
}

bool HandlerBase::readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                           std::int64_t limit, std::string& body)
{
    body.clear();
    const ServerConfig& config = _context.config();
    // A maxBodySize of zero or less leaves the caller's limit alone; a positive one can lower it
    // but not raise it. With limit 65536 and maxBodySize 1000000 the result is 65536.
    const std::int64_t max = config.maxBodySize > 0 ? std::min(limit, config.maxBodySize) : limit;
    const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(config.bodyWaitSeconds * 1000));
    const bool chunked = request.getChunkedTransferEncoding();
    if (!chunked && !request.hasContentLength())
        return true; // a request without either has no body (RFC 9112, 6.3)
    // Minus one marks a chunked body, so the check of the announced size lets it through and the
    // read loop enforces the limit instead.
    const std::int64_t length = chunked ? -1 : request.getContentLength64();
    if (length > max)
    {
        drainBody(request, response);
        sendXml(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, XmlAnswer::command("false", "toolarge"));
        return false;
    }
    // Drains, answers 503 and returns false for readBody() to pass on. A stream is given once
    // reading has begun, because a chunked body that was opened cannot be opened again through the
    // request.
    auto busy = [&](std::istream* in) {
        logger().warning(request.clientAddress().host().toString() + " " + _route +
                         ": no memory free for a body of " + std::to_string(length < 0 ? body.size() : length) +
                         " bytes; answered 503");
        if (in != nullptr)
            drainBody(*in, response);
        else
            drainBody(request, response);
        response.set("Retry-After", "5");
        sendXml(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE, XmlAnswer::command("false", "busy"));
        return false;
    };
    // An announced body reserves its whole size before the first byte is read, so it cannot run
    // out of budget halfway.
    if (length > 0)
    {
        if (!_reservation.growTo(_budget, length, wait))
            return busy(nullptr);
        body.reserve(static_cast<std::size_t>(length)); // exactly: no growth by doubling
    }

    // Declared before the stream that points to it, so that it is destroyed after that stream.
    std::unique_ptr<ChunkedBodyReader> chunks;
    std::unique_ptr<std::istream> chunkStream;
    // When openChunked() yields nothing, the request's own stream is read and chunks stays null,
    // which skips the completeness check after the loop.
    std::istream* in = &request.stream();
    if (chunked)
    {
        chunkStream = openChunked(request, response, chunks);
        if (chunkStream)
            in = chunkStream.get();
    }
    char buffer[16384];
    for (;;)
    {
        in->read(buffer, sizeof buffer);
        const auto got = static_cast<std::int64_t>(in->gcount());
        if (got <= 0)
            break;
        const std::int64_t size = static_cast<std::int64_t>(body.size()) + got;
        if (size > max)
        {
            drainBody(*in, response);
            sendXml(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
                    XmlAnswer::command("false", "toolarge"));
            return false;
        }
        // Asking for at least double the reservation keeps the number of budget requests small.
        // With 32768 bytes reserved and 49152 needed, the step is 65536. It is capped at max, and
        // since size is within max by now, the step still covers size.
        if (size > _reservation.bytes() && length < 0)
        {
            // A chunked body: its memory is taken as it grows.
            const std::int64_t step = std::min(max, std::max(size, 2 * _reservation.bytes()));
            if (!_reservation.growTo(_budget, step, wait))
                return busy(in);
        }
        body.append(buffer, static_cast<std::size_t>(got));
    }
    // The end of a stream looks the same for a finished body and one broken off, so the decoder's
    // state or the announced length has to tell them apart.
    if (chunks && !chunks->complete())
        throw Poco::Net::MessageException("chunked request body malformed or cut short");
    if (length >= 0 && static_cast<std::int64_t>(body.size()) != length)
        throw Poco::Net::MessageException("request body shorter than its Content-Length");
    return true;
}

std::unique_ptr<std::istream> HandlerBase::openChunked(Poco::Net::HTTPServerRequest& request,
                                                       Poco::Net::HTTPServerResponse& response,
                                                       std::unique_ptr<ChunkedBodyReader>& reader)
{
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (impl == nullptr || _bodyTaken)
        return nullptr;
    // The project's own decoder, read straight from the connection: its reads
    // are timed for the watchdog, and its lines are bounded. It may read past
    // the body, so the connection closes after the answer.
    _bodyTaken = true;
    response.setKeepAlive(false);
    // The stream holds only a bare pointer to the reader, so the caller has to keep reader alive
    // for as long as it uses the stream.
    reader = std::make_unique<ChunkedBodyReader>(impl->session());
    return std::make_unique<std::istream>(reader.get());
}

bool HandlerBase::drainBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            std::int64_t limit)
{
    if (request.getChunkedTransferEncoding())
    {
        // Part of the chunks may be consumed already, so where the next request starts is unknown
        // and the connection has to close.
        if (_bodyTaken)
        {
            response.setKeepAlive(false);
            return false;
        }
        std::unique_ptr<ChunkedBodyReader> reader;
        std::unique_ptr<std::istream> in = openChunked(request, response, reader);
        if (!in)
            return drainBody(request.stream(), response, limit);
        return drainBody(*in, response, limit);
    }
    if (!request.hasContentLength())
        return true;
    if (request.getContentLength64() > limit)
    {
        response.setKeepAlive(false);
        return false;
    }
    return drainBody(request.stream(), response, limit);
}

bool HandlerBase::drainBody(std::istream& in, Poco::Net::HTTPServerResponse& response, std::int64_t limit)
{
    char buffer[8192];
    std::int64_t dropped = 0;
    // A short last block sets the fail state but still reports its bytes through gcount(), hence
    // the second test. With the default limit, 1024 full blocks of 8192 fit exactly and one byte
    // more gives false.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    {
        dropped += in.gcount();
        if (dropped > limit)
        {
            response.setKeepAlive(false);
            return false;
        }
    }
    return true;
}

void HandlerBase::sendXml(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                          const std::string& xml)
{
    // Status and headers have to be complete before send() writes them out. The length in bytes
    // lets the client find the end of the answer on a connection that stays open.
    response.setStatusAndReason(status);
    response.setContentType("text/xml; charset=utf-8");
    response.setContentLength64(static_cast<Poco::Int64>(xml.size()));
    response.send() << xml;
}

void HandlerBase::sendBytes(Poco::Net::HTTPServerResponse& response, const std::string& contentType,
                            const void* bytes, std::size_t size)
{
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(contentType);
    response.setContentLength64(static_cast<Poco::Int64>(size));
    response.send().write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

void HandlerBase::cutConnection(Poco::Net::HTTPServerRequest& request)
{
    // Set before the throw, so that handleRequest() passes the exception on instead of answering
    // 500.
    _cut = true;
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request))
    {
        try
        {
            impl->socket().shutdown();
        }
        catch (const Poco::Exception&)
        {
            // Already gone: the cut has happened either way.
        }
    }
    throw Poco::Net::NetException("connection cut on purpose (fault switch)");
}

} // namespace Nobrel::Server
