/*
 * Splits a multipart/form-data body into parts while it streams, holding only one fixed buffer in
 * memory. The unread bytes lie between _begin and _end; fill moves them to the front before it
 * reads more, so any pointer or index into the buffer is stale after it. read alternates between
 * delimiters and parts: whoever finishes a part also consumes the delimiter behind it, and
 * closingDelimiter then decides whether another part follows. Parts with a filename go to the
 * handler through PartBuffer, the others are skipped, and malformed input ends in a
 * MultipartException.
 */
#include "server/MultipartBodyReader.h"

#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <streambuf>

namespace Nobrel::Server {

namespace {

[[noreturn]] void refuse(const std::string& why)
{
    throw Poco::Net::MultipartException(why);
}

} // namespace

/// The content of the current part: handed out straight from the reader's
/// buffer, up to the delimiter that ends it.
class MultipartBodyReader::PartBuffer : public std::streambuf
{
public:
    explicit PartBuffer(MultipartBodyReader& reader) : _reader(reader) {}

    bool ended() const { return _ended; }
    bool cut() const { return _cut; }

protected:
    int_type underflow() override
    {
        if (gptr() != nullptr && gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        MultipartBodyReader& r = _reader;
        while (!_ended)
        {
            // A match right at _begin means the content is used up, which for an empty part is so
            // on the first call. The delimiter is consumed here, leaving the reader where
            // closingDelimiter expects it.
            const std::size_t at = r.findDelimiter(r._begin);
            if (at == r._begin)
            {
                r._begin += r._delimiter.size();
                _ended = true;
                break;
            }
            // Bytes that may be the start of a delimiter are held back until more arrive.
            const std::size_t keep = r._delimiter.size() - 1;
            // With a 10-byte delimiter and 100 unread bytes without a match, 91 are handed out and
            // 9 stay, since those 9 could begin a delimiter that the next block completes.
            const std::size_t safe = at != std::string::npos ? at : (r._end > keep ? r._end - keep : 0);
            if (safe > r._begin)
                return expose(r._begin, safe);
            if (!r.fill())
            {
                // The body ends inside the part: what arrived is the part's.
                _ended = true;
                _cut = true;
                if (r._end > r._begin)
                    return expose(r._begin, r._end);
            }
        }
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
    }

private:
    int_type expose(std::size_t from, std::size_t to)
    {
        char* base = _reader._buffer.data();
        setg(base + from, base + from, base + to);
        // The reader moves past these bytes although the stream has yet to read them. That works
        // because the buffer is refilled only from underflow, once they are used up; nothing else
        // may call fill while a part is being read.
        _reader._begin = to;
        return traits_type::to_int_type(*gptr());
    }

    MultipartBodyReader& _reader;
    bool _ended = false;
    bool _cut = false;
};

// The buffer has room for a line break, a delimiter, a full header and one more block, so fill
// still finds space when a header has grown to its limit. _buffer is sized from _delimiter and
// _block, so both must be declared before it. A bad content type does not throw here; it leaves
// the delimiter empty for read to refuse.
MultipartBodyReader::MultipartBodyReader(std::istream& body, const std::string& contentType, std::size_t blockSize)
    : _body(body), _delimiter(delimiterOf(contentType)), _block(std::max<std::size_t>(blockSize, 1)),
      _buffer(2 + _delimiter.size() + MAX_HEADER_BYTES + _block)
{
    // The first delimiter has no line break before it: one is supplied, so that
    // every delimiter looks the same.
    _buffer[0] = '\r';
    _buffer[1] = '\n';
    _end = 2;
}

MultipartBodyReader::~MultipartBodyReader() = default;

std::string MultipartBodyReader::delimiterOf(const std::string& contentType)
{
    const std::string boundary = boundaryOf(contentType);
    return boundary.empty() ? std::string() : "\r\n--" + boundary;
}

std::string MultipartBodyReader::boundaryOf(const std::string& contentType)
{
    std::string mediaType;
    Poco::Net::NameValueCollection parameters;
    Poco::Net::MessageHeader::splitParameters(contentType, mediaType, parameters);
    if (Poco::icompare(Poco::trim(mediaType), std::string("multipart/form-data")) != 0)
        return std::string();
    const std::string boundary = parameters.get("boundary", "");
    if (boundary.empty() || boundary.size() > 70 ||
        std::any_of(boundary.begin(), boundary.end(), [](char c) { return c == '\r' || c == '\n'; }))
        return std::string();
    return boundary;
}

bool MultipartBodyReader::fill()
{
    if (_bodyEnded)
        return false;
    if (_begin > 0)
    {
        // The old and new ranges can overlap, which memcpy would not allow.
        std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
        _end -= _begin;
        _begin = 0;
    }
    const std::size_t room = std::min(_block, _buffer.size() - _end);
    if (room == 0)
        return false;
    _body.read(_buffer.data() + _end, static_cast<std::streamsize>(room));
    // A last block shorter than asked for still counts. The call after it gets nothing, and that
    // is what marks the body as ended.
    const std::streamsize got = _body.gcount();
    if (got <= 0)
    {
        _bodyEnded = true;
        return false;
    }
    _end += static_cast<std::size_t>(got);
    return true;
}

bool MultipartBodyReader::hold(std::size_t count)
{
    while (_end - _begin < count)
    {
        if (!fill())
            return false;
    }
    return true;
}

std::size_t MultipartBodyReader::findDelimiter(std::size_t from) const
{
    const char* first = _buffer.data() + from;
    const char* last = _buffer.data() + _end;
    const char* found =
        std::search(first, last, std::boyer_moore_horspool_searcher(_delimiter.begin(), _delimiter.end()));
    // The result is a position in the buffer, not a distance from the start of the search. npos
    // only says that no whole delimiter is buffered yet.
    return found == last ? std::string::npos : static_cast<std::size_t>(found - _buffer.data());
}

void MultipartBodyReader::skipPastDelimiter(std::size_t limit, const char* what)
{
    std::size_t skipped = 0;
    for (;;)
    {
        const std::size_t at = findDelimiter(_begin);
        if (at != std::string::npos)
        {
            skipped += at - _begin;
            if (skipped > limit)
                refuse(std::string(what) + " too long");
            _begin = at + _delimiter.size();
            return;
        }
        // The tail that could begin a delimiter stays unread, so one split across two blocks is
        // still found. Everything before it is dropped and counted, which lets long content pass
        // through the small buffer but stops it at the limit.
        const std::size_t keep = _delimiter.size() - 1;
        if (_end > _begin + keep)
        {
            skipped += _end - keep - _begin;
            _begin = _end - keep;
        }
        if (skipped > limit)
            refuse(std::string(what) + " too long");
        if (!fill())
            refuse("no boundary line found");
    }
}

bool MultipartBodyReader::closingDelimiter()
{
    // Must be called right after a delimiter was consumed. Two dashes close the body, and whatever
    // follows them is left unread.
    if (!hold(2))
        refuse("body ends after a boundary");
    if (_buffer[_begin] == '-' && _buffer[_begin + 1] == '-')
    {
        _begin += 2;
        return true;
    }
    // Transport padding, then the line break that ends the delimiter line.
    for (std::size_t padding = 0;; ++padding)
    {
        if (!hold(2))
            refuse("body ends after a boundary");
        const char c = _buffer[_begin];
        if (c == '\r' && _buffer[_begin + 1] == '\n')
        {
            _begin += 2;
            return false;
        }
        // 64 blanks are accepted and the 65th is refused, so a sender cannot keep this loop busy
        // with endless padding.
        if ((c != ' ' && c != '\t') || padding >= 64)
            refuse("malformed boundary line");
        ++_begin;
    }
}

std::string MultipartBodyReader::readHeaderBlock()
{
    // The header lines end with an empty line; a part without headers starts with it.
    if (!hold(2))
        refuse("body ends in a part header");
    if (_buffer[_begin] == '\r' && _buffer[_begin + 1] == '\n')
    {
        _begin += 2;
        return std::string();
    }
    static const char kEnd[] = "\r\n\r\n";
    for (;;)
    {
        const char* first = _buffer.data() + _begin;
        const char* last = _buffer.data() + _end;
        const char* found = std::search(first, last, kEnd, kEnd + 4);
        if (found != last)
        {
            // The block keeps the line break of its last header line but not the empty line. For a
            // single line of 4 characters it is 6 bytes long, while _begin moves on by 8.
            std::string block(first, found + 2);
            _begin = static_cast<std::size_t>(found - _buffer.data()) + 4;
            return block;
        }
        if (_end - _begin > MAX_HEADER_BYTES)
            refuse("part header too long");
        if (!fill())
            refuse("body ends in a part header");
    }
}

void MultipartBodyReader::read(Poco::Net::PartHandler& handler)
{
    // Has to come first: with an empty delimiter, the size minus one used in the searches would
    // wrap around to a huge number.
    if (_delimiter.empty())
        refuse("not a multipart/form-data body with a valid boundary");
    skipPastDelimiter(MAX_SKIPPED_BYTES, "preamble");
    for (std::size_t parts = 0; !closingDelimiter(); ++parts)
    {
        // Skipped form fields count too, since continue also passes through the loop's increment.
        if (parts >= MAX_PARTS)
            refuse("too many parts");
        Poco::Net::MessageHeader header;
        // readHeaderBlock leaves out the empty line that ends a header, so it is put back for the
        // parser. A part without headers becomes just that line.
        std::istringstream headerText(readHeaderBlock() + "\r\n");
        header.read(headerText);

        std::string disposition;
        Poco::Net::NameValueCollection parameters;
        if (header.has("Content-Disposition"))
            Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition"), disposition, parameters);
        if (!parameters.has("filename"))
        {
            // A form field: nothing here reads one.
            skipPastDelimiter(MAX_SKIPPED_BYTES, "form field");
            continue;
        }

        PartBuffer content(*this);
        std::istream stream(&content);
        handler.handlePart(header, stream);
        // Whatever the handler left of its part is passed over.
        char sink[8192];
        while (content.sgetn(sink, sizeof sink) > 0)
        {
        }
        // The handler has already seen the shortened content as a normal end of stream. This
        // exception alone tells the caller that the last part is incomplete.
        if (content.cut())
            refuse("body ends inside a part");
    }
}

} // namespace Nobrel::Server
