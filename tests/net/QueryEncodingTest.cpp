/*
 * Pins, through two tables of input and expected output, which bytes of a query value are
 * percent-encoded and which slash a server path gets for a platform name.
 */
#include "net/QueryEncoding.h"

#include <gtest/gtest.h>

namespace {

TEST(QueryEncodingTest, EncodesTheReservedSetAndWhatUriEncodeAlwaysEncodes)
{
    const struct
    {
        // A std::string with an explicit length can carry a zero byte: the five bytes of the nul
        // row become nul%00x, where a C string would end after nul.
        std::string in;
        std::string out;
    } cases[] = {
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"alice & bob", "alice%20%26%20bob"},
        {"What is your pet?", "What%20is%20your%20pet%3F"},
        {"#:?/\\$@!^&*()-;'><=+", "%23%3A%3F%2F%5C%24%40%21%5E%26%2A%28%29-%3B%27%3E%3C%3D%2B"},
        {"%{}|\"`", "%25%7B%7D%7C%22%60"},
        {",[]", ",[]"},
        {std::string("a\tb\nc\x7f", 6), "a%09b%0Ac%7F"},
        {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
        {std::string("nul\0x", 5), "nul%00x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Nobrel::encodeQueryValue(c.in), c.out) << c.in;
}

// Backslashes are expected for the empty name and the exact Windows name, forward slashes for the
// others.
TEST(QueryEncodingTest, ServerPathStyleFollowsTheServersPlatform)
{
    const struct
    {
        const char* os;
        const char* in;
        const char* out;
    } cases[] = {
        {"", "base/docs\\a b.txt", "base\\docs\\a b.txt"},
        {"NOBREL_WIN32", "base/docs\\a.txt", "base\\docs\\a.txt"},
        {"NOBREL_LINUX", "base\\docs/a.txt", "base/docs/a.txt"},
        {"nobrel_win32", "base\\docs", "base/docs"}, // the name is case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(Nobrel::toServerPathStyle(c.in, c.os), c.out) << c.os;
}

} // namespace
