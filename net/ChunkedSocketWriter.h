#pragma once

#include "support/ScratchBuffer.h"

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <streambuf>

namespace Nobrel {

class RateLimiter;

/// A request body sent straight to the connection in large chunks of HTTP's
/// chunked encoding: POCO's chunked stream sends a chunk per 4 KiB, in three
/// system calls, which held an upload to a fraction of the link's rate. The
/// closing chunk is left to the session's own request stream, which writes it
/// when the answer is read; nothing else may be written to that stream.
/// Socket errors pass to the ostream using this buffer (its bad bit).
class ChunkedSocketWriter : public std::streambuf
{
public:
    static constexpr std::size_t DEFAULT_CHUNK = 1 << 20;

    explicit ChunkedSocketWriter(Poco::Net::StreamSocket& socket, std::size_t chunkSize = DEFAULT_CHUNK);
    ~ChunkedSocketWriter() override;
    ChunkedSocketWriter(const ChunkedSocketWriter&) = delete;
    ChunkedSocketWriter& operator=(const ChunkedSocketWriter&) = delete;

    /// Each chunk waits for the limiter before it goes (beforeWait is told of
    /// each wait); a cancel while waiting ends the body with an exception.
    void throttle(RateLimiter* limiter, const std::atomic<bool>* cancel,
                  std::function<void(std::int64_t)> beforeWait);

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    /// Sends the buffered bytes as one chunk; throws on a socket error.
    void sendChunk();
    void sendAll(const char* data, std::size_t size);

    Poco::Net::StreamSocket& _socket;
    Misc::ScratchBuffer _buffer;
    RateLimiter* _limiter = nullptr;
    const std::atomic<bool>* _cancel = nullptr;
    std::function<void(std::int64_t)> _beforeWait;
};

} // namespace Nobrel
