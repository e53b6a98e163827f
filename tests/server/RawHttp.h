#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace Nobrel::Test {

/// A client connection of plain POSIX sockets for tests that must send what
/// no HTTP library sends: heads a byte at a time, bodies that stall, broken
/// framing, and connections from a chosen loopback address (on Linux all of
/// 127.0.0.0/8 is loopback, so 127.0.0.2 is a second client address). Not
/// safe for concurrent use; one object per connection.
class RawHttp
{
public:
    RawHttp();
    ~RawHttp();
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    /// Connects to host:port from sourceAddress (port chosen by the system).
    bool connect(const std::string& host, int port, const std::string& sourceAddress = "127.0.0.1");
    bool isOpen() const;
    void close();

    /// Sends all of data; false when the connection is gone.
    bool send(const std::string& data);
    /// Closes the sending direction (the server sees the end of the body).
    void shutdownSend();

    /// Waits up to timeout for bytes or the end of the connection. Returns
    /// what arrived; sets closed when the server closed (or reset) it.
    std::string receiveSome(std::chrono::milliseconds timeout, bool& closed);
    /// Reads until a whole answer (head and, by Content-Length, body) or the
    /// end of the connection arrived, or until timeout.
    std::string receiveAnswer(std::chrono::milliseconds timeout);
    /// Reads until the server closes the connection or timeout; true when it closed.
    bool waitForClose(std::chrono::milliseconds timeout, std::string* received = nullptr);

    /// The status code of an answer's status line; 0 when there is none.
    static int statusOf(const std::string& answer);
    /// The body of a whole answer.
    static std::string bodyOf(const std::string& answer);

    int fd() const;

private:
    int _fd = -1;
    std::string _pending;
};

} // namespace Nobrel::Test
