#include "support/RawData.h"

#include <algorithm>

namespace Nobrel::Data {

RawData::RawData() = default;

RawData::RawData(std::size_t size)
    : _bytes(size, 0)
{
}

RawData::RawData(const void* bytes, std::size_t size)
{
    // A null source is a caller's mistake; an empty buffer is safer than reading it.
    if (bytes && size > 0)
    {
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        _bytes.assign(first, first + size);
    }
}

RawData::~RawData() = default;

std::uint8_t* RawData::getRawData()
{
    return _bytes.data();
}

const std::uint8_t* RawData::getRawData() const
{
    return _bytes.data();
}

std::size_t RawData::getTotalBytes() const
{
    return _bytes.size();
}

bool RawData::operator==(const RawData& other) const
{
    return _bytes == other._bytes;
}

} // namespace Nobrel::Data
