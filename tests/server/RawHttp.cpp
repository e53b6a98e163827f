/*
 * Wraps one blocking IPv4 socket so that a test controls exactly which bytes go out and when.
 * connect opens the descriptor, send and shutdownSend write, and the receive functions wait with
 * poll under a time limit. receiveAnswer cuts the byte stream into answers and keeps what follows
 * in _pending for its next call; receiveSome and waitForClose read the socket directly and do not
 * look there.
 */
#include "tests/server/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Nobrel::Test {

RawHttp::RawHttp() = default;

RawHttp::~RawHttp()
{
    close();
}

// Takes numeric IPv4 addresses only, since inet_pton resolves no names. Any earlier connection is
// closed first, and a failure leaves the object closed.
bool RawHttp::connect(const std::string& host, int port, const std::string& sourceAddress)
{
    close();
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    // Binding before connecting is what fixes the address the server sees; port 0 leaves the port
    // to the system.
    if (::inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    {
        close();
        return false;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1 ||
        ::connect(_fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    {
        close();
        return false;
    }
    // Without this the system may hold back small writes and join them, which would spoil tests
    // that send a head in pieces.
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool RawHttp::isOpen() const
{
    return _fd >= 0;
}

// May be called repeatedly. Clearing _pending keeps leftover bytes of one connection out of the
// next.
void RawHttp::close()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
    _pending.clear();
}

int RawHttp::fd() const
{
    return _fd;
}

bool RawHttp::send(const std::string& data)
{
    std::size_t sent = 0;
    while (_fd >= 0 && sent < data.size())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test program.
        const ssize_t n = ::send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return _fd >= 0;
}

void RawHttp::shutdownSend()
{
    if (_fd >= 0)
        ::shutdown(_fd, SHUT_WR);
}

// An empty result with closed false means the time ran out. When the server closes, the descriptor
// stays open here, so isOpen remains true until close is called.
std::string RawHttp::receiveSome(std::chrono::milliseconds timeout, bool& closed)
{
    closed = false;
    if (_fd < 0)
    {
        closed = true;
        return {};
    }
    pollfd p{_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0)
        return {};
    char buffer[65536];
    const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
    if (n <= 0)
    {
        closed = true;
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string RawHttp::receiveAnswer(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string text = _pending;
    _pending.clear();
    for (;;)
    {
        const std::size_t headEnd = text.find("\r\n\r\n");
        if (headEnd != std::string::npos)
        {
            std::size_t length = 0;
            std::string head = text.substr(0, headEnd);
            for (char& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t at = head.find("\r\ncontent-length:");
            // The 17 skips the line break (2) and "content-length:" (15); strtoull passes over the
            // blank after it. Without the header the length stays 0 and the answer ends with its
            // head.
            if (at != std::string::npos)
                length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
            // With headEnd 40 and a length of 5, the answer is 40 + 4 + 5 = 49 bytes; byte 49
            // onwards belongs to the next one.
            const std::size_t total = headEnd + 4 + length;
            // An interim 100 answer has no body, so its head is dropped and the search restarts on
            // the rest.
            const bool interim = text.compare(0, 12, "HTTP/1.1 100") == 0;
            if (interim)
            {
                text.erase(0, headEnd + 4);
                continue;
            }
            if (text.size() >= total)
            {
                _pending = text.substr(total);
                return text.substr(0, total);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // On timeout, as on a close, the caller gets the incomplete text and it is not kept.
        if (now >= until)
            return text;
        bool closed = false;
        text += receiveSome(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), closed);
        if (closed)
            return text;
    }
}

bool RawHttp::waitForClose(std::chrono::milliseconds timeout, std::string* received)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until)
    {
        bool closed = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The clock may pass the limit between the loop test and this call, and poll treats a
        // negative timeout as endless, hence the minimum of 1 ms.
        std::string got = receiveSome(std::max(left, std::chrono::milliseconds(1)), closed);
        if (received != nullptr)
            *received += got;
        if (closed)
            return true;
    }
    return false;
}

int RawHttp::statusOf(const std::string& answer)
{
    if (answer.compare(0, 5, "HTTP/") != 0)
        return 0;
    const std::size_t space = answer.find(' ');
    // Requires three characters after the space: in "HTTP/1.1 200" the space is at 8 and 8 + 4
    // equals the size, which just passes.
    if (space == std::string::npos || space + 4 > answer.size())
        return 0;
    return std::atoi(answer.substr(space + 1, 3).c_str());
}

std::string RawHttp::bodyOf(const std::string& answer)
{
    const std::size_t headEnd = answer.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : answer.substr(headEnd + 4);
}

} // namespace Nobrel::Test
