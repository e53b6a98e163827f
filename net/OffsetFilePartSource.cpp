/*
 * Opens a file, moves to an offset and hands out the stream from there, so the part's content is
 * only the rest of the file.
 */
#include "net/OffsetFilePartSource.h"

#include "net/LargeFileSeek.h"

#include <Poco/Path.h>

#include <stdexcept>

namespace Nobrel {

OffsetFilePartSource::OffsetFilePartSource(const std::string& path, std::int64_t offset) :
    Poco::Net::PartSource(), _stream(path, std::ios::in | std::ios::binary)
{
    _filename = Poco::Path(path).getFileName();
    if (!_stream.good() || !nobrelcbfs_largeFileSeekg(_stream, offset))
        throw std::runtime_error(path);
}

OffsetFilePartSource::~OffsetFilePartSource() = default;

// The reference is to a member, so it is valid only while this object lives.
std::istream& OffsetFilePartSource::stream()
{
    return _stream;
}

const std::string& OffsetFilePartSource::filename() const
{
    return _filename;
}

} // namespace Nobrel
