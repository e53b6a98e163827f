/*
 * Carries one HTTP exchange from request to bounded answer. The caller fills in request(), calls
 * send(), may look at response() and tooLarge(), then takes readBody(). The session owns the
 * answer's stream, and the request's path decides how much of it is accepted. Errors caused by the
 * deadline are turned into time-outs.
 */
#include "net/SyncRequest.h"

#include "net/BoundedReader.h"
#include "net/DeadlineSession.h"
#include "net/NobrelConnector.h"

#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <istream>
#include <ostream>

namespace Nobrel::Sync {

SyncRequest::SyncRequest(const std::string& baseUrl, int timeoutSeconds)
    : _session(NobrelConnector::createSession(baseUrl)),
      _request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_0)
{
    _session->setTimeout(Poco::Timespan(timeoutSeconds, 0));
}

Poco::Net::HTTPRequest& SyncRequest::request()
{
    return _request;
}

void SyncRequest::send(const std::string& body, const std::string& contentType)
{
    // A POST with an empty body still announces length 0, while a GET without a body gets no
    // length. Chunked encoding is off because HTTP/1.0 does not have it.
    if (!body.empty() || _request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST)
    {
        _request.setChunkedTransferEncoding(false);
        _request.setContentLength(static_cast<std::streamsize>(body.size()));
        if (!contentType.empty())
            _request.setContentType(contentType);
    }
    std::ostream& out = _session->sendRequest(_request);
    RequestDeadline* deadline = DeadlineAware::of(*_session);
    // A large request body earns its sending time on the deadline.
    if (deadline)
        deadline->allowFor(static_cast<std::int64_t>(body.size()));
    try
    {
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        _body = &_session->receiveResponse(_response);
    }
    catch (const Poco::Exception&)
    {
        // A shutdown by the watchdog surfaces here as some connection error; this replaces it with
        // a time-out, and other errors pass on unchanged.
        throwIfCut();
        throw;
    }
}

void SyncRequest::throwIfCut() const
{
    const RequestDeadline* deadline = DeadlineAware::of(*_session);
    if (deadline && deadline->expired())
        throw Poco::TimeoutException("The answer to " + _request.getURI() + " did not arrive within its deadline");
}

const Poco::Net::HTTPResponse& SyncRequest::response() const
{
    return _response;
}

std::size_t SyncRequest::answerLimit() const
{
    const std::string& uri = _request.getURI();
    for (const char* path : {"/app/sync/getsyncdelta", "/app/sync/begintransaction"})
    {
        // Matches only at the start of the URI, so a query may follow the path. The URI must be
        // set before the limit is asked for.
        if (uri.rfind(path, 0) == 0)
            return MAX_ANSWER_BYTES;
    }
    return MAX_SHORT_ANSWER_BYTES;
}

bool SyncRequest::tooLarge() const
{
    // Exactly the limit is accepted: 65536 bytes pass for a short answer, 65537 do not. An
    // unannounced length gives false and is left to the bound in readBody().
    return _response.hasContentLength() &&
           _response.getContentLength64() > static_cast<Poco::Int64>(answerLimit());
}

std::string SyncRequest::readBody()
{
    if (!_body)
        return {};
    std::string body = BoundedReader::readAll(*_body, answerLimit(), "The answer to " + _request.getURI(),
                                              DeadlineAware::of(*_session));
    // A body the deadline cut short reads as one that ended.
    throwIfCut();
    return body;
}

} // namespace Nobrel::Sync
