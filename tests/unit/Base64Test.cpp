// The one byte codec behind row files and protected secrets: the standard
// vectors, and refusal of every text form it would not write itself.
#include "support/Base64.h"

#include <gtest/gtest.h>

#include <string>

using Nobrel::Data::Base64;

TEST(Base64Test, EncodesAndDecodesTheStandardVectors)
{
    struct Case
    {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\x01\xff\0", 4), "AAH/AA=="},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64::encode(c.bytes), c.text);
        EXPECT_EQ(Base64::encode(c.bytes.data(), c.bytes.size()), c.text);
        std::string appended = "head:";
        Base64::append(appended, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(appended, "head:" + c.text);
        std::string decoded = "stale";
        ASSERT_TRUE(Base64::decode(c.text, decoded));
        EXPECT_EQ(decoded, c.bytes);
    }
}

TEST(Base64Test, EveryByteValueRoundTrips)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    for (std::size_t length = 0; length <= bytes.size(); length += 37)
    {
        const std::string part = bytes.substr(bytes.size() - length);
        std::string decoded;
        ASSERT_TRUE(Base64::decode(Base64::encode(part), decoded)) << length;
        EXPECT_EQ(decoded, part);
    }
}

TEST(Base64Test, RefusesWhatItWouldNotWrite)
{
    const char* const refused[] = {
        "Zg",        // unpadded
        "Zg=",       // short padding
        "Zh==",      // bits the padding drops are set
        "Zm9=",      // the same with one byte of padding
        "Zm 9v",     // a blank
        "Zm9v\n",    // a line break
        "Zm9v\r\nYg==",
        "Zg==Zm9v",  // padding before the end
        "Z===",      // three padding characters
        "====",
        "Zm9v!A==",  // not in the alphabet
        "Zm-_",      // the URL alphabet
    };
    for (const char* text : refused)
    {
        std::string out = "stale";
        EXPECT_FALSE(Base64::decode(text, out)) << text;
        EXPECT_TRUE(out.empty()) << text;
    }
    std::string out;
    EXPECT_FALSE(Base64::decode(std::string("Zm9\0", 4), out));
}
