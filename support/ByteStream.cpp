/*
 * Reads and writes little-endian integers, raw bytes and length-prefixed strings over a buffer the
 * caller owns. Reader and Writer each keep a position that moves forward only when a call
 * succeeds, so a false return leaves it where it was. Strings are stored as a 32-bit byte count
 * followed by the bytes, with no terminator.
 */
#include "support/ByteStream.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace Nobrel::Data {

namespace {

// Builds the value byte by byte, so it works at any alignment and on any host byte order: 0x34
// 0x12 reads as 0x1234. The unsigned type keeps the shifts clear of the sign bit, and the final
// cast turns four 0xFF bytes into -1.
template <typename T>
T loadLittleEndian(const std::uint8_t* p)
{
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<U>(value | (static_cast<U>(p[i]) << (8 * i)));
    return static_cast<T>(value);
}

template <typename T>
void storeLittleEndian(std::uint8_t* p, T value)
{
    using U = std::make_unsigned_t<T>;
    U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

} // namespace

// A null buffer counts as empty, so reads of one or more bytes fail instead of touching it.
ByteStream::Reader::Reader(const std::uint8_t* bytes, std::size_t size)
    : _bytes(bytes)
    , _size(bytes ? size : 0)
{
}

std::size_t ByteStream::Reader::remaining() const
{
    // The position never passes the size, so this cannot wrap. Callers compare against it rather
    // than adding a count to the position, which could overflow with a huge count.
    return _size - _pos;
}

bool ByteStream::Reader::getU8(std::uint8_t& value)
{
    if (remaining() < 1)
        return false;
    value = _bytes[_pos++];
    return true;
}

bool ByteStream::Reader::getU16(std::uint16_t& value)
{
    if (remaining() < sizeof value)
        return false;
    value = loadLittleEndian<std::uint16_t>(_bytes + _pos);
    _pos += sizeof value;
    return true;
}

bool ByteStream::Reader::getU32(std::uint32_t& value)
{
    if (remaining() < sizeof value)
        return false;
    value = loadLittleEndian<std::uint32_t>(_bytes + _pos);
    _pos += sizeof value;
    return true;
}

bool ByteStream::Reader::getI32(std::int32_t& value)
{
    if (remaining() < sizeof value)
        return false;
    value = loadLittleEndian<std::int32_t>(_bytes + _pos);
    _pos += sizeof value;
    return true;
}

bool ByteStream::Reader::getI64(std::int64_t& value)
{
    if (remaining() < sizeof value)
        return false;
    value = loadLittleEndian<std::int64_t>(_bytes + _pos);
    _pos += sizeof value;
    return true;
}

// Hands out a pointer into the buffer without copying, valid only as long as the buffer itself.
bool ByteStream::Reader::getBytes(std::size_t count, const std::uint8_t*& data)
{
    if (remaining() < count)
        return false;
    data = _bytes + _pos;
    _pos += count;
    return true;
}

bool ByteStream::Reader::getString(std::string& value)
{
    std::size_t start = _pos;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (!getU32(length) || !getBytes(length, data))
    {
        // The length may already have been read when the bytes turn out to be missing, so the
        // position goes back in front of it. value is untouched on failure.
        _pos = start;
        return false;
    }
    value.assign(reinterpret_cast<const char*>(data), length);
    return true;
}

// Consumes the bytes only on a match, so after a mismatch the caller can try another value at the
// same place.
bool ByteStream::Reader::expect(const char* expected, std::size_t count)
{
    if (remaining() < count || std::memcmp(_bytes + _pos, expected, count) != 0)
        return false;
    _pos += count;
    return true;
}

ByteStream::Writer::Writer(std::uint8_t* bytes, std::size_t size)
    : _bytes(bytes)
    , _size(bytes ? size : 0)
{
}

std::size_t ByteStream::Writer::position() const
{
    return _pos;
}

bool ByteStream::Writer::putU8(std::uint8_t value)
{
    if (_size - _pos < 1)
        return false;
    _bytes[_pos++] = value;
    return true;
}

bool ByteStream::Writer::putU16(std::uint16_t value)
{
    if (_size - _pos < sizeof value)
        return false;
    storeLittleEndian(_bytes + _pos, value);
    _pos += sizeof value;
    return true;
}

bool ByteStream::Writer::putU32(std::uint32_t value)
{
    if (_size - _pos < sizeof value)
        return false;
    storeLittleEndian(_bytes + _pos, value);
    _pos += sizeof value;
    return true;
}

bool ByteStream::Writer::putI32(std::int32_t value)
{
    if (_size - _pos < sizeof value)
        return false;
    storeLittleEndian(_bytes + _pos, value);
    _pos += sizeof value;
    return true;
}

bool ByteStream::Writer::putI64(std::int64_t value)
{
    if (_size - _pos < sizeof value)
        return false;
    storeLittleEndian(_bytes + _pos, value);
    _pos += sizeof value;
    return true;
}

bool ByteStream::Writer::putBytes(const void* data, std::size_t count)
{
    if (_size - _pos < count)
        return false;
    // An empty source may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0)
        std::memcpy(_bytes + _pos, data, count);
    _pos += count;
    return true;
}

bool ByteStream::Writer::putString(const std::string& value)
{
    return putSized(value.data(), value.size());
}

bool ByteStream::Writer::putSized(const void* data, std::size_t count)
{
    // Room for prefix and content is checked together, so a failed call never leaves a lone length
    // behind. Five bytes of content need nine bytes of room.
    if (count > std::numeric_limits<std::uint32_t>::max() || _size - _pos < sizeof(std::uint32_t) + count)
        return false;
    // The result needs no check, as the room was tested above.
    putU32(static_cast<std::uint32_t>(count));
    return putBytes(data, count);
}

} // namespace Nobrel::Data
