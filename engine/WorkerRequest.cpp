/*
 * Runs one HTTP exchange in a fixed order: the caller fills in request(), send() writes it and
 * keeps the answer's body stream, and readBody() drains that stream once the head was judged.
 */
#include "engine/WorkerRequest.h"

#include "net/NobrelConnector.h"

#include <Poco/Timespan.h>

#include <istream>
#include <ostream>

namespace Nobrel::Sync {

WorkerRequest::WorkerRequest(const std::string& baseUrl, int timeoutSeconds)
    : _session(NobrelConnector::createSession(baseUrl)),
      _request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_0)
{
    _session->setTimeout(Poco::Timespan(timeoutSeconds, 0));
}

Poco::Net::HTTPRequest& WorkerRequest::request()
{
    return _request;
}

void WorkerRequest::send(const std::string& body, const std::string& contentType)
{
    // A POST without a body still announces a length of 0; a GET without one gets no length
    // header.
    if (!body.empty() || _request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST)
    {
        _request.setChunkedTransferEncoding(false);
        _request.setContentLength(static_cast<std::streamsize>(body.size()));
        if (!contentType.empty())
            _request.setContentType(contentType);
    }
    std::ostream& out = _session->sendRequest(_request);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    _body = &_session->receiveResponse(_response);
}

const Poco::Net::HTTPResponse& WorkerRequest::response() const
{
    return _response;
}

bool WorkerRequest::tooLarge() const
{
    // False when no length is announced; the cap in readBody then bounds the answer.
    return _response.hasContentLength() && _response.getContentLength64() > static_cast<Poco::Int64>(MAX_ANSWER_BYTES);
}

std::string WorkerRequest::readBody()
{
    std::string body;
    if (!_body)
        return body;
    char block[8192];
    // A short last block sets the stream's fail state, so gcount decides whether bytes came; full
    // blocks end after 12800 * 8192 = 104857600 bytes.
    while (body.size() < MAX_ANSWER_BYTES && _body->read(block, sizeof block).gcount() > 0)
        body.append(block, static_cast<std::size_t>(_body->gcount()));
    if (body.size() > MAX_ANSWER_BYTES)
        body.resize(MAX_ANSWER_BYTES);
    return body;
}

} // namespace Nobrel::Sync
