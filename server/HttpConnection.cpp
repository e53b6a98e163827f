/*
 * Runs one TCP connection as a loop of HTTP requests under the guard's deadlines. run() registers
 * the socket and calls serve(), which reports the idle, head and request phases to the activity,
 * checks the head, calls the handler and decides whether the connection can carry another request.
 * That decision rests partly on bodyBytesRead, a per-thread count raised by the session's read()
 * and reset for each request. Malformed heads are answered by sendError(), which bypasses the
 * handlers and finishes with lingerBeforeClose().
 */
#include "server/HttpConnection.h"

#include "server/RequestSyntax.h"
#include "server/XmlAnswer.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <chrono>
#include <memory>
#include <vector>

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

/// A body of a request that nobody read is dropped when it is at most this
/// long, so that the connection can serve the next request; a longer rest
/// closes the connection.
constexpr std::int64_t MAX_UNREAD_REST = 65536;

// The characters HTTP allows in a token, needed here for methods and field names. Spaces, colons,
// control characters and bytes from 0x80 up fail.
bool isTokenChar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    switch (c)
    {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!isTokenChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string statusText(int status)
{
    return Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
}

/// Counts the bytes of the current request's body that went through read().
thread_local std::int64_t bodyBytesRead = 0;

} // namespace

// --- GuardedSession ---------------------------------------------------------

GuardedSession::GuardedSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                               ConnectionActivity& activity)
    : Poco::Net::HTTPServerSession(socket, params), _activity(activity)
{
}

GuardedSession::~GuardedSession() = default;

// Only a read that may block on the socket is put under ReceiveWait; bytes already buffered come
// back at once and need no timing.
int GuardedSession::read(char* buffer, std::streamsize length)
{
    int got = 0;
    if (buffered() > 0)
        got = Poco::Net::HTTPServerSession::read(buffer, length);
    else
    {
        ConnectionGuard::ReceiveWait wait;
        got = Poco::Net::HTTPServerSession::read(buffer, length);
        wait.done(got);
    }
    // A cut by the watchdog ends the input just as a client that closes does. Throwing keeps a
    // reader from taking the shortened body for a whole one.
    if (got > 0)
        bodyBytesRead += got;
    else if (_activity.expiry() != ConnectionActivity::Expiry::None)
        throw Poco::TimeoutException("request body stalled; connection cut");
    return got;
}

// --- GuardedConnection ------------------------------------------------------

GuardedConnection::GuardedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                                     Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, ConnectionGuard& guard)
    : Poco::Net::TCPServerConnection(socket), _params(std::move(params)), _handlers(std::move(handlers)),
      _guard(guard)
{
}

GuardedConnection::~GuardedConnection() = default;

void GuardedConnection::run()
{
    // No activity means that the guard did not admit the connection, so there is nothing to serve
    // and nothing to release.
    std::shared_ptr<ConnectionActivity> activity = _guard.attach(socket());
    if (!activity)
        return;
    {
        // The inner block ends the current scope before release(), and the catch clauses keep a
        // broken connection from skipping release().
        ConnectionGuard::CurrentScope current(activity.get());
        try
        {
            serve(*activity);
        }
        catch (const Poco::Exception& e)
        {
            logger().debug("Connection from " + activity->addressKey() + " ended: " + e.displayText());
        }
        catch (const std::exception& e)
        {
            logger().debug("Connection from " + activity->addressKey() + " ended: " + e.what());
        }
    }
    _guard.release(activity);
}

// Returns 0 for an acceptable head, otherwise the status to answer, with reason set for the log.
// The first failed test decides. serve() calls this before a handler is created, so handlers can
// rely on these rules.
int GuardedConnection::checkHead(const Poco::Net::HTTPServerRequest& request, std::string& reason)
{
    const std::string& version = request.getVersion();
    // Exactly eight characters, "HTTP/1." and one digit: HTTP/1.1 passes, HTTP/1.10 fails by its
    // length and HTTP/2.0 by its prefix.
    if (version.size() != 8 || version.compare(0, 7, "HTTP/1.") != 0 || version[7] < '0' || version[7] > '9')
    {
        reason = "bad HTTP version";
        return 400;
    }
    if (!isToken(request.getMethod()))
    {
        reason = "bad method";
        return 400;
    }
    const std::string& target = request.getURI();
    if (target.empty())
    {
        reason = "empty request target";
        return 400;
    }
    for (char c : target)
    {
        const auto u = static_cast<unsigned char>(c);
        // Space is refused along with the control characters, since it separates the parts of the
        // request line. Bytes from 0x80 up pass.
        if (u <= 0x20 || u == 0x7F)
        {
            reason = "control character in the request target";
            return 400;
        }
    }
    // Repeated fields are collected one by one, so that checkFraming() sees duplicates, or a
    // length next to a coding, and not just the first value.
    std::vector<std::string> lengths;
    std::vector<std::string> codings;
    int hosts = 0;
    for (const auto& [name, value] : request)
    {
        if (!isToken(name))
        {
            reason = "bad header field name";
            return 400;
        }
        for (char c : value)
        {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F)
            {
                reason = "control character in a header field";
                return 400;
            }
        }
        if (Poco::icompare(name, "Content-Length") == 0)
            lengths.push_back(value);
        else if (Poco::icompare(name, "Transfer-Encoding") == 0)
            codings.push_back(value);
        else if (Poco::icompare(name, "Host") == 0)
            ++hosts;
    }
    // HTTP/1.0 may leave the Host field out, other versions need exactly one, and two or more are
    // refused whatever the version.
    if (hosts > 1 || (hosts == 0 && version != "HTTP/1.0"))
    {
        reason = hosts > 1 ? "several Host fields" : "no Host field";
        return 400;
    }
    RequestSyntax::FramingCheck framing = RequestSyntax::checkFraming(lengths, codings);
    if (!framing.ok)
    {
        reason = framing.reason;
        return framing.status;
    }
    return 0;
}

void GuardedConnection::serve(ConnectionActivity& activity)
{
    GuardedSession session(socket(), _params, activity);
    try
    {
        // POCO sets only the receive time-out; a client that stops reading an
        // answer must not hold the thread for ever either.
        socket().setSendTimeout(_params->getTimeout());
    }
    catch (const Poco::Exception&)
    {
    }
    const bool secure = _guard.limits().secure;
    const std::string software = _params->getSoftwareVersion();
    bool first = true;
    bool lingerAfter = false;
    // Asked between requests, so a request already being served is finished first.
    while (!_guard.stopping())
    {
        if (!first)
            activity.beginIdle();
        // Later rounds wait here for the client's next request, which is why the idle phase begins
        // before this call and the head phase after it.
        if (!session.hasMoreRequests())
            break;
        // The first request's head counts from the accept (the phase set by
        // the guard when it admitted the connection).
        if (!first)
            activity.beginHead();
        first = false;
        // Tells the catch clause below whether an exception came from reading the head or from a
        // later step such as the handler.
        bool headRead = false;
        try
        {
            Poco::Net::HTTPServerResponseImpl response(session);
            // The constructor reads and parses the head from the session, so a bad head throws
            // here while headRead is still false.
            Poco::Net::HTTPServerRequestImpl request(response, session, _params);
            headRead = true;
            if (activity.expiry() != ConnectionActivity::Expiry::None)
            {
                // The cut ended the head early: what was read is not the head.
                if (activity.expiry() == ConnectionActivity::Expiry::Head && !secure)
                    sendError(session, Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT, "timeout");
                break;
            }
            activity.beginRequest();
            // Reset once the head is parsed, because the thread keeps the value left by the
            // request before.
            bodyBytesRead = 0;
            response.setDate(Poco::Timestamp());
            response.setVersion(request.getVersion());
            // All three have to agree: the server's setting, the client's wish and what the
            // session still allows. The handler may turn it off later, so it is asked again after
            // the handler returns.
            response.setKeepAlive(_params->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
            if (!software.empty())
                response.set("Server", software);

            std::string reason;
            if (const int status = checkHead(request, reason))
            {
                logger().information(request.clientAddress().host().toString() + " malformed request (" + reason +
                                     "): " + std::to_string(status));
                sendError(session, status, status == 501 ? "notimplemented" : "badrequest");
                break;
            }
            std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(_handlers->createRequestHandler(request));
            if (!handler)
            {
                sendError(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED, "notimplemented");
                break;
            }
            // A client that sent Expect may hold its body back until this arrives, so it has to
            // precede the handler. It is left out when the status was changed while the handler
            // was being created.
            if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
                response.sendContinue();
            handler->handleRequest(request, response);
            bool keepAlive = _params->getKeepAlive() && response.getKeepAlive() && session.canKeepAlive();

            // A body the handler left unread would be taken for the next
            // request: a short rest is dropped, a long one closes the
            // connection (gently, so that the answer is not lost to a reset).
            bool restUnread = false;
            if (request.getChunkedTransferEncoding())
                restUnread = true; // its readers read to the end, but nothing says they did
            else if (request.hasContentLength() && request.getContentLength64() > bodyBytesRead)
            {
                // With a length of 70000 and 10000 bytes read, the remaining 60000 are dropped and
                // the connection can go on. With nothing read, 70000 is over the bound and the
                // connection closes.
                if (request.getContentLength64() - bodyBytesRead <= MAX_UNREAD_REST)
                {
                    char sink[4096];
                    std::istream& in = request.stream();
                    while (in.read(sink, sizeof sink) || in.gcount() > 0)
                    {
                    }
                }
                // Dropping raised bodyBytesRead through the session's read(), so this holds only
                // if the rest was too long or the client stopped early.
                restUnread = request.getContentLength64() > bodyBytesRead;
            }
            if (restUnread)
                keepAlive = false;
            session.setKeepAlive(keepAlive);
            if (!keepAlive)
            {
                // After the answer is out, which is when the response goes.
                lingerAfter = restUnread;
                break;
            }
        }
        catch (const Poco::Net::NoMessageException&)
        {
            // Nothing came: the client closed, or the deadline cut a silent one.
            break;
        }
        catch (const Poco::Exception& e)
        {
            if (headRead)
                throw; // the handler's connection broke; nothing more to say
            // Expiry is asked before the exception's type, since a head cut off by the deadline
            // may also look like one that does not parse.
            if (activity.expiry() == ConnectionActivity::Expiry::Head)
            {
                if (!secure)
                    sendError(session, Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT, "timeout");
                break;
            }
            if (activity.expiry() != ConnectionActivity::Expiry::None)
                break;
            // A head that does not parse (POCO: MessageException), or whose
            // Content-Length is no number (SyntaxException): malformed. Other
            // errors are the connection's own (time-out, reset, TLS).
            if (dynamic_cast<const Poco::Net::MessageException*>(&e) != nullptr ||
                dynamic_cast<const Poco::SyntaxException*>(&e) != nullptr ||
                dynamic_cast<const Poco::DataFormatException*>(&e) != nullptr)
            {
                logger().information("Malformed request head: " + e.displayText());
                sendError(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "badrequest");
            }
            break;
        }
    }
    if (lingerAfter)
        lingerBeforeClose();
}

// Builds its own response, as the caller may have none when the head did not parse, and states
// HTTP/1.1 because the request's version may be unusable. Callers leave the request loop
// afterwards.
void GuardedConnection::sendError(Poco::Net::HTTPServerSession& session, int status, const std::string& reason)
{
    try
    {
        Poco::Net::HTTPServerResponseImpl response(session);
        response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status), statusText(status));
        response.setKeepAlive(false);
        response.setDate(Poco::Timestamp());
        const std::string body = XmlAnswer::command("false", reason);
        response.setContentType("text/xml; charset=utf-8");
        response.setContentLength64(static_cast<Poco::Int64>(body.size()));
        response.send() << body << std::flush;
        session.setKeepAlive(false);
    }
    catch (const Poco::Exception&)
    {
        // The client is gone: nobody to tell.
        return;
    }
    // Placed after the try block, so that the response is destroyed and its output written before
    // the sending side is shut.
    lingerBeforeClose();
}

void GuardedConnection::lingerBeforeClose()
{
    if (_guard.limits().secure)
        return;
    try
    {
        // Closing a socket with unread input can make TCP send a reset, which may discard an
        // answer the client has not read yet. So the sending side is ended first and incoming
        // bytes are then read away for a short while.
        socket().shutdownSend();
        // At most a second and a few hundred KiB: then the close may reset.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        char sink[16384];
        std::int64_t dropped = 0;
        while (dropped < 512 * 1024 && std::chrono::steady_clock::now() < until)
        {
            // Waiting in slices of 0.2 seconds lets the loop recheck the deadline while the client
            // is silent, so it overruns by about one slice at most.
            if (!socket().poll(Poco::Timespan(0, 200000), Poco::Net::Socket::SELECT_READ))
                continue;
            const int got = socket().receiveBytes(sink, sizeof sink);
            if (got <= 0)
                break;
            dropped += got;
        }
    }
    catch (const Poco::Exception&)
    {
    }
}

// --- GuardedConnectionFactory -----------------------------------------------

GuardedConnectionFactory::GuardedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                                                   Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                                                   ConnectionGuard& guard)
    : _params(std::move(params)), _handlers(std::move(handlers)), _guard(guard)
{
}

GuardedConnectionFactory::~GuardedConnectionFactory() = default;

// The caller takes ownership of the new connection. Parameters and handler factory are shared
// through counted pointers, while the guard is passed on by reference and has to outlive the
// connections.
Poco::Net::TCPServerConnection* GuardedConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket)
{
    return new GuardedConnection(socket, _params, _handlers, _guard);
}

} // namespace Nobrel::Server
