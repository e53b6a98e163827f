// The server's decoding of a chunked request body. The first byte picks how
// many bytes each receive hands out; the rest is the raw body.
#include "server/ChunkedBodyReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>

namespace {

struct Feed
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
    std::size_t step;
};

int receive(void* context, char* buffer, int size)
{
    Feed& feed = *static_cast<Feed*>(context);
    const std::size_t n = std::min({feed.step, static_cast<std::size_t>(size), feed.size - feed.at});
    std::memcpy(buffer, feed.data + feed.at, n);
    feed.at += n;
    return static_cast<int>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Feed feed{data + 1, size - 1, 0, static_cast<std::size_t>(data[0] % 16) + 1};
    Nobrel::Server::ChunkedBodyReader reader(&receive, &feed, 4096 + (data[0] >> 4));
    std::istream in(&reader);
    char buffer[1000];
    std::size_t decoded = 0;
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        decoded += static_cast<std::size_t>(in.gcount());
    // The decoded body is never longer than the raw bytes, and ends one way or the other.
    if (decoded > size || (reader.complete() && reader.failed()))
        std::abort();
    if (!reader.complete() && !reader.failed() && feed.at < feed.size)
        std::abort();
    return 0;
}
