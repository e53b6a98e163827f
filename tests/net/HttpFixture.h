#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Nobrel::Test {

/// One request as the fixture received it, body read to the end.
struct RecordedRequest
{
    std::string method;
    std::string uri;
    std::string version;
    Poco::Net::NameValueCollection headers;
    std::string body;

    /// The header's value, or empty.
    std::string header(const std::string& name) const;
};

/// A scripted HTTP (or HTTPS) server in the test process, on 127.0.0.1 with a
/// free port. Each path answers with the handler set for it (404 otherwise) and
/// every request is recorded. Handlers run on the server's threads.
class HttpFixture
{
public:
    using Handler = std::function<void(const RecordedRequest&, Poco::Net::HTTPServerResponse&)>;

    /// Plain HTTP, or HTTPS with the given server context.
    explicit HttpFixture(Poco::Net::Context::Ptr tls = nullptr);
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    /// "http://127.0.0.1:PORT" or "https://...".
    std::string url() const;
    unsigned short port() const;

    /// Answers requests whose URI path is path (query ignored; an absolute URI,
    /// as sent to a proxy, is matched by its path).
    void on(const std::string& path, Handler handler);
    /// Every request so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    /// The requests to one path.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;

    /// Called by the server's handler.
    void dispatch(const RecordedRequest& request, Poco::Net::HTTPServerResponse& response);

private:
    bool _secure;
    mutable std::mutex _mutex;
    std::map<std::string, Handler> _handlers;
    std::vector<RecordedRequest> _requests;
    std::unique_ptr<Poco::Net::HTTPServer> _server;
    unsigned short _port = 0;
};

/// Sends body with the status and an optional content type.
void answer(Poco::Net::HTTPServerResponse& response, const std::string& body,
            Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_OK,
            const std::string& contentType = "text/xml");

/// "<response><command><result>R</result><message>M</message></command></response>".
std::string commandXml(const std::string& result, const std::string& message);

/// A handler that always answers body with status 200.
HttpFixture::Handler reply(const std::string& body);

} // namespace Nobrel::Test
