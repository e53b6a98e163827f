/*
 * Converts between bytes and Base64 text in groups of three bytes and four digits, each group
 * passing through one 24-bit number. Encoding pads the last group; decoding accepts padding only
 * there and clears its output on any refusal.
 */
#include "support/Base64.h"

#include <cstdint>

namespace Nobrel::Data {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

void Base64::append(std::string& out, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.reserve(out.size() + (size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3)
    {
        const std::size_t n = size - i < 3 ? size - i : 3;
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (n > 1)
            v |= std::uint32_t(bytes[i + 1]) << 8;
        if (n > 2)
            v |= bytes[i + 2];
        // n bytes fill n + 1 digits and the rest is padding. The single byte "M" (0x4D) gives
        // 0x4D0000, whose first two digits are 19 and 16, so the text is "TQ==".
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
}

std::string Base64::encode(const void* data, std::size_t size)
{
    std::string out;
    append(out, data, size);
    return out;
}

std::string Base64::encode(const std::string& bytes)
{
    return encode(bytes.data(), bytes.size());
}

// text and out must be different strings, since out is cleared before text is read. Empty text
// decodes to empty bytes and succeeds.
bool Base64::decode(const std::string& text, std::string& out)
{
    out.clear();
    if (text.size() % 4 != 0)
        return false;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4)
    {
        int padding = 0;
        if (i + 4 == text.size() && text[i + 3] == '=')
            padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k)
        {
            // Padded places count as zero digits; an '=' anywhere else has no digit value and is
            // refused.
            const int digit = k >= 4 - padding ? 0 : digitValue(text[i + static_cast<std::size_t>(k)]);
            if (digit < 0)
            {
                out.clear();
                return false;
            }
            v = (v << 6) | static_cast<std::uint32_t>(digit);
        }
        // Only the canonical form: the bits the padding drops must be zero.
        if ((padding == 2 && (v & 0xFFFF) != 0) || (padding == 1 && (v & 0xFF) != 0))
        {
            // "TQ==" gives 0x4D0000 and passes, while "TR==" gives 0x4D1000 and is refused,
            // although both would yield "M".
            out.clear();
            return false;
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        if (padding < 2)
            out += static_cast<char>((v >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(v & 0xFF);
    }
    return true;
}

} // namespace Nobrel::Data
