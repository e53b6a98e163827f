/*
 * Converts an XPM image in memory into the bytes of an icon file with a single 32-bit picture. It
 * reads the XPM header, then the colour lines into a palette, and writes the icon headers, the
 * pixels and an empty mask in file order. The sizes in the headers are computed beforehand, so
 * they must match what the later loops append. Unreadable input gives an empty result, even when
 * part of the output was already built.
 */
#include "ui/IcoWriter.h"

#include <cstdio>
#include <map>

namespace Nobrel::Sync {

namespace {

// Low byte first, as the icon format wants it: 0x0120 becomes 0x20, 0x01.
void put16(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    out.push_back(value & 0xFF);
    out.push_back((value >> 8) & 0xFF);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

} // namespace

std::vector<std::uint8_t> IcoWriter::fromXpm(const char* const* xpm)
{
    int width = 0, height = 0, colours = 0, perPixel = 0;
    if (std::sscanf(xpm[0], "%d %d %d %d", &width, &height, &colours, &perPixel) != 4 || perPixel != 1 ||
        width <= 0 || height <= 0 || width > 256 || height > 256 || colours <= 0)
        return {};
    std::map<char, std::uint32_t> palette; // ARGB
    for (int i = 1; i <= colours; ++i)
    {
        const std::string line = xpm[i];
        if (line.size() < 4)
            return {};
        // The search starts behind the key character, so a key is not taken for part of the
        // marker. "+ c #FF0000" gives the key '+' and the value "#FF0000".
        const std::size_t c = line.find(" c ", 1);
        if (c == std::string::npos)
            return {};
        const std::string value = line.substr(c + 3);
        unsigned rgb = 0;
        if (value == "None")
            palette[line[0]] = 0;
        else if (value.size() == 7 && std::sscanf(value.c_str(), "#%6x", &rgb) == 1)
            palette[line[0]] = 0xFF000000u | rgb;
        else
            return {};
    }

    // A mask row has one bit per pixel, padded to 4 bytes: a width of 16 needs 4 bytes, 48 needs
    // 8. A 16 by 16 image thus takes 40 + 1024 + 64 = 1128 bytes.
    const std::uint32_t maskRow = ((width + 31) / 32) * 4;
    const std::uint32_t imageSize = 40 + width * height * 4 + maskRow * height;
    std::vector<std::uint8_t> out;
    // ICONDIR and its one entry.
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    // One byte cannot hold 256; the format writes that size as 0.
    out.push_back(static_cast<std::uint8_t>(width == 256 ? 0 : width));
    out.push_back(static_cast<std::uint8_t>(height == 256 ? 0 : height));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, imageSize);
    // The image data starts right after the 6-byte directory and its 16-byte entry, at offset 22.
    put32(out, 6 + 16);
    // BITMAPINFOHEADER: the height counts the colour and the mask rows.
    put32(out, 40);
    put32(out, width);
    put32(out, height * 2);
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, width * height * 4 + maskRow * height);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    // Rows bottom-up, BGRA.
    for (int y = height - 1; y >= 0; --y)
    {
        // The pixel rows follow the header line and the colour lines.
        const std::string row = xpm[1 + colours + y];
        if (static_cast<int>(row.size()) < width)
            return {};
        for (int x = 0; x < width; ++x)
        {
            auto it = palette.find(row[x]);
            if (it == palette.end())
                return {};
            const std::uint32_t argb = it->second;
            out.push_back(argb & 0xFF);
            out.push_back((argb >> 8) & 0xFF);
            out.push_back((argb >> 16) & 0xFF);
            out.push_back(argb >> 24);
        }
    }
    // The AND mask: alpha decides, so it stays all clear.
    out.insert(out.end(), maskRow * height, 0);
    return out;
}

} // namespace Nobrel::Sync
