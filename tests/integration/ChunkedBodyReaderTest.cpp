/*
 * Decodes raw chunked HTTP bodies and compares the bytes and the final state with what each row
 * expects. Feed plays the connection behind a receive callback, and decode() puts the reader under
 * an istream and drains it. The tests repeat their rows with different piece sizes, so that size
 * lines, data and trailers get split at varying places. A good body must end complete and not
 * failed, a bad one the other way round.
 */
#include "server/ChunkedBodyReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <string>

using Nobrel::Server::ChunkedBodyReader;

namespace {

/// Raw bytes handed out at most step at a time, as a connection might.
struct Feed
{
    std::string bytes;
    std::size_t at = 0;
    std::size_t step = 1;

    // Static, so that it can be passed as a plain function with the Feed as its context. It
    // returns 0 once the bytes are used up, which the reader sees as the end of the connection.
    static int receive(void* context, char* buffer, int size)
    {
        Feed& feed = *static_cast<Feed*>(context);
        // The smallest of three limits wins: with a step of 3, room for 4096 and 2 bytes left, it
        // hands out 2. The position never passes the end, so the subtraction cannot wrap around.
        const std::size_t n = std::min({feed.step, static_cast<std::size_t>(size), feed.bytes.size() - feed.at});
        std::memcpy(buffer, feed.bytes.data() + feed.at, n);
        feed.at += n;
        return static_cast<int>(n);
    }
};

struct Result
{
    std::string body;
    bool complete;
    bool failed;
};

Result decode(const std::string& raw, std::size_t step, std::size_t block)
{
    // The reader keeps a pointer to the feed and the stream one to the reader, so they are
    // declared in this order and destroyed in reverse.
    Feed feed{raw, 0, step};
    ChunkedBodyReader reader(&Feed::receive, &feed, block);
    std::istream in(&reader);
    std::string body;
    char buffer[7];
    // The last read usually falls short and fails the stream but still delivers bytes, hence the
    // look at gcount(). "hello world" comes as 7 bytes, then 4, then none, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
    return Result{body, reader.complete(), reader.failed()};
}

} // namespace

TEST(ChunkedBodyReader, DecodesWhateverPiecesTheBytesArriveIn)
{
    const std::string big(70000, 'b');
    // Sizes are hexadecimal: "A" announces 10 bytes, "b" 11, and "11170" is 65536 + 4096 + 256 +
    // 112 = 70000, the length of big.
    const struct
    {
        const char* what;
        std::string raw;
        std::string body;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"hex sizes, both cases, extensions", "A;name=value\r\n0123456789\r\nb \r\nABCDEFGHIJK\r\n0\r\n\r\n",
         "0123456789ABCDEFGHIJK"},
        {"trailer lines", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "abc"},
        {"bare line feeds", "3\nabc\n0\n\n", "abc"},
        {"empty body", "0\r\n\r\n", ""},
        {"a chunk larger than the block", "11170\r\n" + big + "\r\n0\r\n\r\n", big},
        {"bytes after the body stay unread", "2\r\nok\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "ok"},
    };
    for (const auto& c : cases)
    {
        // The largest step exceeds every body here, so only the room the reader offers limits a
        // piece.
        for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(1) << 20})
        {
            const Result result = decode(c.raw, step, 4096);
            EXPECT_EQ(result.body, c.body) << c.what << ", step " << step;
            EXPECT_TRUE(result.complete) << c.what << ", step " << step;
            EXPECT_FALSE(result.failed) << c.what << ", step " << step;
        }
    }
}

TEST(ChunkedBodyReader, MalformedOrCutBodiesEndFailed)
{
    // Bytes ahead of a fault still reach the caller, so what was read is no proof of a whole body
    // until complete() says so. In the row with the long size line the digits are all zeros, so
    // its value is harmless and only its length can make it fail.
    const struct
    {
        const char* what;
        std::string raw;
        std::string delivered; // what arrived before the fault
    } cases[] = {
        {"no size", "\r\nabc\r\n0\r\n\r\n", ""},
        {"not hex", "xyz\r\nabc\r\n0\r\n\r\n", ""},
        {"garbage after the size", "3 junk\r\nabc\r\n0\r\n\r\n", ""},
        {"size beyond reason", "10000000000000000\r\n", ""},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "abc"},
        {"cut inside data", "5\r\nhel", "hel"},
        {"cut before the closing chunk", "3\r\nabc\r\n", "abc"},
        {"cut inside the trailer", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n", "abc"},
        {"size line too long", std::string(ChunkedBodyReader::MAX_LINE_BYTES + 10, '0') + "\r\n", ""},
        {"too many trailer lines", "0\r\n" + [] {
             std::string lines;
             // Counting up to and including the limit gives one line more than allowed.
             for (int i = 0; i <= ChunkedBodyReader::MAX_TRAILER_LINES; ++i)
                 lines += "X-Line: 1\r\n";
             return lines;
         }() + "\r\n",
         ""},
        {"nothing at all", "", ""},
    };
    for (const auto& c : cases)
    {
        for (std::size_t step : {std::size_t(1), std::size_t(1) << 20})
        {
            const Result result = decode(c.raw, step, 4096);
            EXPECT_EQ(result.body, c.delivered) << c.what << ", step " << step;
            EXPECT_TRUE(result.failed) << c.what << ", step " << step;
            EXPECT_FALSE(result.complete) << c.what << ", step " << step;
        }
    }
}
