#pragma once

#include "support/ScratchBuffer.h"

#include <Poco/Net/HTTPSession.h>

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

namespace Nobrel::Server {

/// The body of a chunked request, read straight from the connection in large
/// blocks and decoded as it arrives: POCO's request stream receives 4 KiB per
/// system call, which bounded how fast the server could take an upload. Bytes
/// the session already read past the header come first. Malformed framing or a
/// connection that ends early ends the stream with failed() set; a receive
/// time-out throws from the socket. The connection must not serve another
/// request afterwards: bytes after the body may have been read.
class ChunkedBodyReader : public std::streambuf
{
public:
    static constexpr std::size_t DEFAULT_BLOCK = 262144;
    static constexpr std::size_t MAX_LINE_BYTES = 4096;
    static constexpr int MAX_TRAILER_LINES = 64;

    explicit ChunkedBodyReader(Poco::Net::HTTPSession& session, std::size_t blockSize = DEFAULT_BLOCK);
    /// For tests and fuzzing: raw bytes from a function instead of a session;
    /// receive(buffer, size) returns the bytes given, 0 at the end.
    using Source = int (*)(void* context, char* buffer, int size);
    ChunkedBodyReader(Source source, void* context, std::size_t blockSize);
    ~ChunkedBodyReader() override;
    ChunkedBodyReader(const ChunkedBodyReader&) = delete;
    ChunkedBodyReader& operator=(const ChunkedBodyReader&) = delete;

    /// True once the closing chunk and its trailer were read.
    bool complete() const;
    /// True when the framing was malformed or the connection ended early.
    bool failed() const;

protected:
    int_type underflow() override;

private:
    enum class State
    {
        Size,
        Data,
        DataEnd,
        Trailer,
        Done,
        Failed
    };

    /// More raw bytes behind those held; false at the end of the connection.
    bool fill();
    /// One line without its CR LF; false when none arrives within the limit.
    bool readLine(std::string& line);
    bool parseSize(const std::string& line);

    Poco::Net::HTTPSession* _session = nullptr;
    Source _source = nullptr;
    void* _context = nullptr;
    Misc::ScratchBuffer _raw;
    std::size_t _begin = 0;
    std::size_t _end = 0;
    std::uint64_t _remaining = 0;
    State _state = State::Size;
    int _trailerLines = 0;
};

} // namespace Nobrel::Server
