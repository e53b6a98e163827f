#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Nobrel::Sync {

/// One of the worker's own requests to the server: a session for the base URL
/// (HTTPS for "https", no proxy), an HTTP/1.0 request line, a time-out, and the
/// answer read whole up to a limit.
class WorkerRequest
{
public:
    /// Answers above this many bytes are refused.
    static constexpr std::size_t MAX_ANSWER_BYTES = 104857600;

    WorkerRequest(const std::string& baseUrl, int timeoutSeconds);

    Poco::Net::HTTPRequest& request();
    /// Sends the request with body (empty: none) and reads the answer's head.
    void send(const std::string& body = std::string(), const std::string& contentType = std::string());
    const Poco::Net::HTTPResponse& response() const;
    /// The answer's content length is announced and above MAX_ANSWER_BYTES.
    bool tooLarge() const;
    /// Reads the whole body (in 8192-byte blocks) as far as it goes, at most
    /// MAX_ANSWER_BYTES.
    std::string readBody();

private:
    std::unique_ptr<Poco::Net::HTTPClientSession> _session;
    Poco::Net::HTTPRequest _request;
    Poco::Net::HTTPResponse _response;
    std::istream* _body = nullptr;
};

} // namespace Nobrel::Sync
