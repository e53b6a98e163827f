/*
 * Gathers what an ostream writes in one buffer and sends it as an HTTP chunk when the buffer is
 * full or the stream is flushed. Both ways go through sendChunk, which waits for the limiter, if
 * one is set, before it sends.
 */
#include "net/ChunkedSocketWriter.h"

#include "net/RateLimiter.h"

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cstdio>

namespace Nobrel {

// At least one byte, since overflow stores its character in the buffer it has just emptied.
ChunkedSocketWriter::ChunkedSocketWriter(Poco::Net::StreamSocket& socket, std::size_t chunkSize)
    : _socket(socket), _buffer(std::max<std::size_t>(chunkSize, 1))
{
    setp(_buffer.data(), _buffer.data() + _buffer.size());
}

// Sends nothing: the stream must be flushed first, or the bytes still buffered are lost.
ChunkedSocketWriter::~ChunkedSocketWriter() = default;

void ChunkedSocketWriter::throttle(RateLimiter* limiter, const std::atomic<bool>* cancel,
                                   std::function<void(std::int64_t)> beforeWait)
{
    _limiter = limiter;
    _cancel = cancel;
    _beforeWait = std::move(beforeWait);
}

ChunkedSocketWriter::int_type ChunkedSocketWriter::overflow(int_type c)
{
    sendChunk();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int ChunkedSocketWriter::sync()
{
    sendChunk();
    return 0;
}

void ChunkedSocketWriter::sendChunk()
{
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    // A chunk of size zero would mark the end of the body.
    if (size == 0)
        return;
    if (_limiter && !_limiter->acquire(size, _cancel, _beforeWait))
        throw Poco::Net::ConnectionAbortedException("the transfer was paused");
    // Sixteen hex digits, CRLF and the closing zero take 19 bytes. A full default chunk gives
    // "100000".
    char header[24];
    const int headerSize = std::snprintf(header, sizeof header, "%zx\r\n", size);
    sendAll(header, static_cast<std::size_t>(headerSize));
    sendAll(pbase(), size);
    sendAll("\r\n", 2);
    setp(_buffer.data(), _buffer.data() + _buffer.size());
}

void ChunkedSocketWriter::sendAll(const char* data, std::size_t size)
{
    // sendBytes may take only part of the data, so the rest is offered again.
    while (size > 0)
    {
        const int sent = _socket.sendBytes(data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (sent <= 0)
            throw Poco::Net::NetException("connection closed while sending");
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

} // namespace Nobrel
