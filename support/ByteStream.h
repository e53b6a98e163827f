#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Nobrel::Data {

/// Bounded little-endian encoding shared by the binary forms of rows and
/// messages. Both sides check every access against the bytes they were given, so
/// a parser built on them cannot step outside its input whatever lengths the
/// input claims. Not safe for concurrent use.
class ByteStream
{
public:
    /// Reads from a fixed span. A getter that runs out of bytes fails and leaves
    /// the position where it was.
    class Reader
    {
    public:
        Reader(const std::uint8_t* bytes, std::size_t size);

        std::size_t remaining() const;

        bool getU8(std::uint8_t& value);
        bool getU16(std::uint16_t& value);
        bool getU32(std::uint32_t& value);
        bool getI32(std::int32_t& value);
        bool getI64(std::int64_t& value);
        /// Points data at the next count bytes and steps over them.
        bool getBytes(std::size_t count, const std::uint8_t*& data);
        /// A u32 length followed by that many bytes.
        bool getString(std::string& value);
        /// True when the next bytes equal expected; steps over them only then.
        bool expect(const char* expected, std::size_t count);

    private:
        const std::uint8_t* _bytes;
        std::size_t _size;
        std::size_t _pos = 0;
    };

    /// Writes into a fixed span. A put that does not fit fails and writes nothing.
    class Writer
    {
    public:
        Writer(std::uint8_t* bytes, std::size_t size);

        std::size_t position() const;

        bool putU8(std::uint8_t value);
        bool putU16(std::uint16_t value);
        bool putU32(std::uint32_t value);
        bool putI32(std::int32_t value);
        bool putI64(std::int64_t value);
        bool putBytes(const void* data, std::size_t count);
        /// A u32 length followed by the bytes; false when the length does not fit in u32.
        bool putString(const std::string& value);
        /// putString for a byte range.
        bool putSized(const void* data, std::size_t count);

    private:
        std::uint8_t* _bytes;
        std::size_t _size;
        std::size_t _pos = 0;
    };
};

} // namespace Nobrel::Data
