/*
 * Decodes an HTTP body in chunked transfer coding as a stream buffer. underflow steps through size
 * line, data and the line end after it until a chunk of size 0, then reads the trailer. Raw input
 * sits in _raw between _begin and _end, and chunk data is handed to the reader in place, without a
 * copy. A finished and a broken body both read as end of file, so the caller has to ask complete
 * or failed afterwards.
 */
#include "server/ChunkedBodyReader.h"

#include "server/ConnectionGuard.h"

#include <Poco/Buffer.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cstring>

namespace Nobrel::Server {

ChunkedBodyReader::ChunkedBodyReader(Poco::Net::HTTPSession& session, std::size_t blockSize)
    : _session(&session), _raw(std::max<std::size_t>(blockSize, MAX_LINE_BYTES + 2))
{
    // The session may have read part of the body along with the headers. Those bytes must be taken
    // over first, because fill reads from the socket directly.
    Poco::Buffer<char> buffered(0);
    session.drainBuffer(buffered);
    if (buffered.size() > _raw.size())
        _raw.resizeDiscarding(buffered.size());
    // An empty buffer may have no storage at all.
    if (buffered.size() > 0)
        std::memcpy(_raw.data(), buffered.begin(), buffered.size());
    _end = buffered.size();
}

ChunkedBodyReader::ChunkedBodyReader(Source source, void* context, std::size_t blockSize)
    : _source(source), _context(context), _raw(std::max<std::size_t>(blockSize, MAX_LINE_BYTES + 2))
{
}

ChunkedBodyReader::~ChunkedBodyReader() = default;

bool ChunkedBodyReader::complete() const
{
    return _state == State::Done;
}

bool ChunkedBodyReader::failed() const
{
    return _state == State::Failed;
}

bool ChunkedBodyReader::fill()
{
    if (_begin > 0)
    {
        // Overwrites bytes that an earlier setg exposed, so fill may run only from underflow, once
        // the reader has used them up.
        std::memmove(_raw.data(), _raw.data() + _begin, _end - _begin);
        _end -= _begin;
        _begin = 0;
    }
    if (_end == _raw.size())
        return false;
    char* at = _raw.data() + _end;
    const int room = static_cast<int>(std::min<std::size_t>(_raw.size() - _end, 1 << 30));
    // Timed for the connection guard: a body that stalls is cut.
    ConnectionGuard::ReceiveWait wait;
    const int got = _session != nullptr ? _session->socket().receiveBytes(at, room) : _source(_context, at, room);
    wait.done(got);
    if (got <= 0)
        return false;
    _end += static_cast<std::size_t>(got);
    return true;
}

bool ChunkedBodyReader::readLine(std::string& line)
{
    for (std::size_t searched = 0;;)
    {
        const char* first = _raw.data() + _begin;
        const char* last = _raw.data() + _end;
        const char* newline = static_cast<const char*>(std::memchr(first + searched, '\n', static_cast<std::size_t>(last - first) - searched));
        if (newline != nullptr)
        {
            const char* stop = newline;
            if (stop > first && stop[-1] == '\r')
                --stop;
            line.assign(first, stop);
            _begin = static_cast<std::size_t>(newline - _raw.data()) + 1;
            return line.size() <= MAX_LINE_BYTES;
        }
        // Counted from _begin, so it stays right when fill shifts the data; the next round looks
        // only at the new bytes.
        searched = _end - _begin;
        if (searched > MAX_LINE_BYTES || !fill())
            return false;
    }
}

bool ChunkedBodyReader::parseSize(const std::string& line)
{
    // Hexadecimal digits, then optional blanks and chunk extensions.
    std::size_t i = 0;
    // "1A;x=1" gives 1 * 16 + 10 = 26, with the extension ignored; "5 x" and a line without a
    // digit are refused.
    std::uint64_t size = 0;
    for (; i < line.size(); ++i)
    {
        const char c = line[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        // Fifteen digits make 60 bits, so the size cannot overflow. Leading zeros count as digits
        // too.
        if (i >= 15)
            return false; // past any sane chunk
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (i == 0)
        return false;
    for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i)
    {
    }
    if (i < line.size() && line[i] != ';')
        return false;
    _remaining = size;
    return true;
}

ChunkedBodyReader::int_type ChunkedBodyReader::underflow()
{
    std::string line;
    for (;;)
    {
        switch (_state)
        {
        case State::Size:
            if (!readLine(line) || !parseSize(line))
            {
                _state = State::Failed;
                break;
            }
            _state = _remaining == 0 ? State::Trailer : State::Data;
            break;
        case State::Data:
            if (_begin == _end && !fill())
            {
                _state = State::Failed;
                break;
            }
            {
                // A chunk may span several reads: with 1000 bytes remaining and 300 buffered, 300
                // are handed out and 700 stay for later calls. n is at least 1 here, so reading
                // *gptr() below is valid.
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, static_cast<std::uint64_t>(_end - _begin)));
                char* base = _raw.data() + _begin;
                setg(base, base, base + n);
                _begin += n;
                _remaining -= n;
                if (_remaining == 0)
                    _state = State::DataEnd;
                return traits_type::to_int_type(*gptr());
            }
        case State::DataEnd:
            // Only a bare line end may follow the data; anything else means the announced size
            // does not match the content.
            _state = readLine(line) && line.empty() ? State::Size : State::Failed;
            break;
        case State::Trailer:
            // Trailer fields are read and dropped. The closing empty line counts towards the limit
            // as well.
            if (!readLine(line) || ++_trailerLines > MAX_TRAILER_LINES)
                _state = State::Failed;
            else if (line.empty())
                _state = State::Done;
            break;
        case State::Done:
        case State::Failed:
            // With an empty get area, further reads come back here and get end of file again.
            setg(nullptr, nullptr, nullptr);
            return traits_type::eof();
        }
    }
}

} // namespace Nobrel::Server
