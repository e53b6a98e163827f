#pragma once

#include "server/ConnectionGuard.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <string>

namespace Poco::Net {
class HTTPServerRequest;
}

namespace Nobrel::Server {

/// A server session whose body reads are timed for the watchdog: the time a
/// read blocks counts as waiting, the bytes it returns as progress.
class GuardedSession : public Poco::Net::HTTPServerSession
{
public:
    GuardedSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                   ConnectionActivity& activity);
    ~GuardedSession() override;

protected:
    int read(char* buffer, std::streamsize length) override;

private:
    ConnectionActivity& _activity;
};

/// One HTTP connection of nobrel-server: reads requests one after the other
/// and passes each to a handler, as POCO's HTTPServerConnection does, and on
/// top of that:
/// - tells the connection guard what it is doing (waiting for a head, serving
///   a request, idle), so that the watchdog can hold it to its deadlines;
/// - answers 400 to every malformed head (request line, header fields, a
///   Content-Length that is no plain number or overflows, conflicting body
///   framing, a missing or repeated Host), 501 to a transfer coding other
///   than chunked, and 408 to a head cut by the deadline, instead of closing
///   the connection without a word;
/// - closes after an answer to a request whose body it did not read.
class GuardedConnection : public Poco::Net::TCPServerConnection
{
public:
    GuardedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, ConnectionGuard& guard);
    ~GuardedConnection() override;

    void run() override;

    /// The checks of a complete head that POCO does not make; status 0 when the
    /// head is fine, else the status to answer with and a reason.
    static int checkHead(const Poco::Net::HTTPServerRequest& request, std::string& reason);

private:
    void serve(ConnectionActivity& activity);
    /// An answer of the connection itself (not of a handler); the connection
    /// closes after it.
    void sendError(Poco::Net::HTTPServerSession& session, int status, const std::string& reason);
    /// Closes gently: the client's last bytes are read for a moment, so that
    /// closing does not reset the connection before the answer arrives.
    void lingerBeforeClose();

    Poco::Net::HTTPServerParams::Ptr _params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr _handlers;
    ConnectionGuard& _guard;
};

/// Makes a GuardedConnection for every connection the TCP server accepts.
class GuardedConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    GuardedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                             Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, ConnectionGuard& guard);
    ~GuardedConnectionFactory() override;

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

private:
    Poco::Net::HTTPServerParams::Ptr _params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr _handlers;
    ConnectionGuard& _guard;
};

} // namespace Nobrel::Server
