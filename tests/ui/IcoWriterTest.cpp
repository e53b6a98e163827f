#include "ui/IcoWriter.h"

#include <gtest/gtest.h>

using Nobrel::Sync::IcoWriter;

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

} // namespace

TEST(IcoWriterTest, TwoByTwoImage)
{
    static const char* const xpm[] = {"2 2 2 1", "  c None", "r c #FF0000", "r ", " r"};
    const auto ico = IcoWriter::fromXpm(xpm);
    // Directory (6 + 16), header (40), 4 BGRA pixels, a 4-byte mask row per row.
    ASSERT_EQ(ico.size(), 6u + 16u + 40u + 16u + 8u);
    EXPECT_EQ(ico[2], 1); // an icon, not a cursor
    EXPECT_EQ(ico[6], 2); // width
    EXPECT_EQ(le32(ico, 14), 40u + 16u + 8u);
    EXPECT_EQ(le32(ico, 30), 4u); // header height covers colour and mask rows
    // Bottom row first: " r" gives transparent, then opaque red (BGRA).
    const std::size_t pixels = 6 + 16 + 40;
    EXPECT_EQ(le32(ico, pixels), 0u);
    EXPECT_EQ(le32(ico, pixels + 4), 0xFFFF0000u);
    EXPECT_EQ(le32(ico, pixels + 8), 0xFFFF0000u);
}

TEST(IcoWriterTest, RefusesWhatItCannotRead)
{
    static const char* const twoChars[] = {"1 1 1 2", "aa c #000000", "aa"};
    static const char* const unknownColour[] = {"1 1 1 1", "a c #000000", "b"};
    static const char* const namedColour[] = {"1 1 1 1", "a c red", "a"};
    static const char* const huge[] = {"300 1 1 1", "a c #000000", "a"};
    for (const char* const* xpm : {twoChars, unknownColour, namedColour, huge})
        EXPECT_TRUE(IcoWriter::fromXpm(xpm).empty()) << xpm[0];
}
