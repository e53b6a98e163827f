/*
 * Passes a source stream on through a small buffer while counting down the bytes still allowed,
 * and ends the view when none are left. readAll drains such a view into a string and turns an
 * overrun into an exception.
 */
#include "net/BoundedReader.h"

#include "net/RequestDeadline.h"

#include <Poco/Exception.h>

#include <algorithm>

namespace Nobrel {

BoundedReader::BoundedReader(std::istream& source, std::size_t limit) : _source(source), _left(limit) {}

BoundedReader::int_type BoundedReader::underflow()
{
    // A body of exactly the limit is not an overrun. With a limit of 10000, reads of 8192 and 1808
    // bytes bring _left to 0, and only a further byte in the source sets _exceeded.
    if (_left == 0)
    {
        // One byte more is enough to know: the rest is never read.
        if (!_exceeded && _source.peek() != traits_type::eof())
            _exceeded = true;
        return traits_type::eof();
    }
    _source.read(_buffer, static_cast<std::streamsize>(std::min(sizeof _buffer, _left)));
    const std::streamsize got = _source.gcount();
    if (got <= 0)
        return traits_type::eof();
    _left -= static_cast<std::size_t>(got);
    setg(_buffer, _buffer, _buffer + got);
    return traits_type::to_int_type(_buffer[0]);
}

std::string BoundedReader::readAll(std::istream& source, std::size_t limit, const std::string& what,
                                   RequestDeadline* deadline)
{
    BoundedReader reader(source, limit);
    std::istream in(&reader);
    std::string text;
    char block[8192];
    // The last block is usually short: read fails then, but gcount still holds bytes to keep.
    while (in.read(block, sizeof block) || in.gcount() > 0)
    {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (deadline)
            deadline->allowFor(in.gcount());
    }
    if (reader.exceeded())
        refuse(what, limit);
    return text;
}

void BoundedReader::refuse(const std::string& what, std::size_t limit)
{
    throw Poco::DataException(what + " is larger than " + std::to_string(limit) + " bytes; not read further");
}

} // namespace Nobrel
