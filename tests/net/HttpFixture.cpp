/*
 * Runs a small Poco HTTP server whose answers are set by path and which keeps a log of what it
 * received. A server thread asks the factory for a handler, which copies the request into a plain
 * record and passes it to dispatch(); that logs the record, looks up the path and runs the
 * callback found there. Test code and server threads share the callbacks and the log, so one mutex
 * guards both.
 */
#include "tests/net/HttpFixture.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

namespace Nobrel::Test {

namespace {

class FixtureHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit FixtureHandler(HttpFixture& fixture) : _fixture(fixture) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        RecordedRequest recorded;
        recorded.method = request.getMethod();
        recorded.uri = request.getURI();
        recorded.version = request.getVersion();
        // add() keeps repeated headers as separate entries, where set() would overwrite the
        // earlier one.
        for (const auto& [name, value] : request)
            recorded.headers.add(name, value);
        Poco::StreamCopier::copyToString(request.stream(), recorded.body);
        _fixture.dispatch(recorded, response);
    }

private:
    HttpFixture& _fixture;
};

class FixtureFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit FixtureFactory(HttpFixture& fixture) : _fixture(fixture) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The server takes ownership of the handler and deletes it once the request is done.
        return new FixtureHandler(_fixture);
    }

private:
    HttpFixture& _fixture;
};

} // namespace

std::string RecordedRequest::header(const std::string& name) const
{
    // Lookup ignores case, as Poco's NameValueCollection does.
    return headers.get(name, "");
}

HttpFixture::HttpFixture(Poco::Net::Context::Ptr tls) : _secure(!tls.isNull())
{
    const Poco::Net::SocketAddress address("127.0.0.1", 0);
    Poco::Net::ServerSocket socket;
    // Poco sockets are handles to a shared implementation, so assigning the secure socket to a
    // plain ServerSocket keeps its TLS behaviour.
    if (tls)
        socket = Poco::Net::SecureServerSocket(address, 64, tls);
    else
        socket = Poco::Net::ServerSocket(address, 64);
    // Binding to port 0 lets the system choose; the real number can be read only from the bound
    // socket.
    _port = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    params->setKeepAlive(false);
    _server = std::make_unique<Poco::Net::HTTPServer>(new FixtureFactory(*this), socket, params);
    // Started last, because server threads may call dispatch() from here on.
    _server->start();
}

HttpFixture::~HttpFixture()
{
    _server->stopAll(true);
}

std::string HttpFixture::url() const
{
    return std::string(_secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port);
}

unsigned short HttpFixture::port() const
{
    return _port;
}

void HttpFixture::on(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _handlers[path] = std::move(handler);
}

std::vector<RecordedRequest> HttpFixture::requests() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
}

std::vector<RecordedRequest> HttpFixture::requestsTo(const std::string& path) const
{
    std::vector<RecordedRequest> result;
    // requests() takes the lock and returns a copy. Locking here as well would deadlock, since the
    // mutex is not recursive.
    for (const RecordedRequest& request : requests())
    {
        if (Poco::URI(request.uri).getPath() == path)
            result.push_back(request);
    }
    return result;
}

void HttpFixture::dispatch(const RecordedRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // The callback is copied under the lock but run after its release, so it may itself call on()
    // or requests(), and a slow one does not hold up other threads. The request is logged before
    // the answer goes out, so a client that has its reply will find it in the log.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _requests.push_back(request);
        auto it = _handlers.find(Poco::URI(request.uri).getPath());
        if (it != _handlers.end())
            handler = it->second;
    }
    if (handler)
        handler(request, response);
    else
        answer(response, "not found", Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "text/plain");
}

void answer(Poco::Net::HTTPServerResponse& response, const std::string& body,
            Poco::Net::HTTPResponse::HTTPStatus status, const std::string& contentType)
{
    response.setStatusAndReason(status);
    response.setContentType(contentType);
    // Length and type must be set before send(), which writes the header.
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

std::string commandXml(const std::string& result, const std::string& message)
{
    return "<response><command><result>" + result + "</result><message>" + message +
           "</message></command></response>";
}

HttpFixture::Handler reply(const std::string& body)
{
    // The body is captured by value because the handler outlives this call.
    return [body](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) { answer(response, body); };
}

} // namespace Nobrel::Test
