#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Nobrel::Sync {

/// One request of the sync protocol to the server: a session for the base URL
/// (HTTPS for "https", no proxy), an HTTP/1.0 request line, a time-out that is
/// also the request's total deadline (what is sent and received earns time on
/// it at RequestDeadline::kMinimumRate), and the answer read whole up to the
/// limit of its kind.
///
/// Worker thread only.
class SyncRequest
{
public:
    /// The limit of the answers that carry records (delta, begin transaction).
    static constexpr std::size_t MAX_ANSWER_BYTES = 104857600;
    /// The limit of the short answers (lock, unlock, checksum, skip, end
    /// transaction): one small XML record.
    static constexpr std::size_t MAX_SHORT_ANSWER_BYTES = 64 * 1024;

    SyncRequest(const std::string& baseUrl, int timeoutSeconds);

    Poco::Net::HTTPRequest& request();
    /// Sends the request with body (empty: none) and reads the answer's head.
    void send(const std::string& body = std::string(), const std::string& contentType = std::string());
    const Poco::Net::HTTPResponse& response() const;
    /// The answer's content length is announced and above answerLimit().
    bool tooLarge() const;
    /// The whole body. A body over answerLimit() is not read to its end but
    /// refused, as is one cut short by the deadline: both throw a Poco exception.
    std::string readBody();
    /// The limit of this request's answer, by its path.
    std::size_t answerLimit() const;

private:
    /// A Poco::TimeoutException when the deadline ended the request.
    void throwIfCut() const;

    std::unique_ptr<Poco::Net::HTTPClientSession> _session;
    Poco::Net::HTTPRequest _request;
    Poco::Net::HTTPResponse _response;
    std::istream* _body = nullptr;
};

} // namespace Nobrel::Sync
