#include "server/HandlerBase.h"

#include "server/XmlAnswer.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Thread.h>

#include <istream>

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

} // namespace

HandlerBase::HandlerBase(ServerContext& context, std::string route) : _context(context), _route(std::move(route))
{
}

HandlerBase::~HandlerBase() = default;

void HandlerBase::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (_context.faults().delayMs > 0)
        Poco::Thread::sleep(_context.faults().delayMs);
    try
    {
        _query = Poco::URI(request.getURI()).getQueryParameters();
    }
    catch (const Poco::SyntaxException&)
    {
        _query.clear();
    }
    try
    {
        handle(request, response);
    }
    catch (const Poco::Exception& e)
    {
        if (_cut || response.sent())
        {
            logger().information(request.clientAddress().host().toString() + " " + request.getMethod() + " " +
                                 _route + " ended early: " + e.displayText());
            throw;
        }
        logger().error("Error serving " + _route + ": " + e.displayText());
        response.setKeepAlive(false);
        sendXml(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, XmlAnswer::command("false", "servererror"));
    }
    catch (const std::exception& e)
    {
        if (_cut || response.sent())
            throw;
        logger().error("Error serving " + _route + ": " + e.what());
        response.setKeepAlive(false);
        sendXml(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, XmlAnswer::command("false", "servererror"));
    }
    logger().information(request.clientAddress().host().toString() + " " + request.getMethod() + " " + _route +
                         " " + std::to_string(static_cast<int>(response.getStatus())));
}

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
    if (request.hasContentLength() && request.getContentLength64() > limit)
    {
        drainBody(request, response);
        sendXml(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, XmlAnswer::command("false", "toolarge"));
        return false;
    }
    std::istream& in = request.stream();
    char buffer[8192];
    while (in)
    {
        in.read(buffer, sizeof buffer);
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::int64_t>(body.size()) > limit)
        {
            drainBody(request, response);
            sendXml(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
                    XmlAnswer::command("false", "toolarge"));
            return false;
        }
    }
    return true;
}

bool HandlerBase::drainBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            std::int64_t limit)
{
    if (request.hasContentLength() && request.getContentLength64() > limit)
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
