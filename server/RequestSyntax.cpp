/*
 * Decodes escapes and query fields, and decides from header values how a request's body ends.
 * parseQuery cuts the raw text at its separators and only then has percentDecode decode each
 * piece; checkFraming looks at Transfer-Encoding before Content-Length and leaves the number to
 * parseContentLength. The functions share no state, and report bad input by their result rather
 * than by an exception.
 */
#include "server/RequestSyntax.h"

#include <limits>

namespace Nobrel::Server {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Folds only A to Z, so the result does not depend on the locale; the coding names compared here
// are plain ASCII.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

bool RequestSyntax::percentDecode(std::string_view text, bool plusAsSpace, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '%')
        {
            // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while
            // "%4" has size 2 and is refused before text[i + 2] is read.
            if (i + 2 >= text.size())
                return false;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The output is not decoded again, so
            // "%2541" becomes "%41".
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        else if (c == '+' && plusAsSpace)
            out += ' ';
        else
            out += c;
    }
    return true;
}

bool RequestSyntax::parseQuery(std::string_view rawQuery, std::size_t maxFields, Parameters& out)
{
    out.clear();
    std::size_t at = 0;
    // "a=1&&b" gives three fields: a with 1, an empty pair, and b with an empty value.
    while (at < rawQuery.size())
    {
        std::size_t end = rawQuery.find('&', at);
        if (end == std::string_view::npos)
            end = rawQuery.size();
        const std::string_view field = rawQuery.substr(at, end - at);
        const std::size_t eq = field.find('=');
        const std::string_view name = field.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
        if (out.size() >= maxFields)
            return false;
        std::pair<std::string, std::string> decoded;
        // Decoding comes after the cuts, so an escaped %26 or %3D stays part of its name or value
        // instead of separating.
        if (!percentDecode(name, true, decoded.first) || !percentDecode(value, true, decoded.second))
            return false;
        out.push_back(std::move(decoded));
        // A '&' that ends the text ends it: no empty field after it.
        at = end + 1;
    }
    return true;
}

bool RequestSyntax::parseContentLength(std::string_view text, std::int64_t& out)
{
    if (text.empty())
        return false;
    std::int64_t value = 0;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // 922337203685477580 a last digit 7 just reaches the maximum, 9223372036854775807; for 8
        // the bound drops to 922337203685477579 and the number is refused.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

RequestSyntax::FramingCheck RequestSyntax::checkFraming(const std::vector<std::string>& contentLengths,
                                                        const std::vector<std::string>& transferEncodings)
{
    // Starts as a refusal with status 400, so the failing branches below need only a reason, and
    // only the 501 case changes the status.
    FramingCheck check;
    if (!transferEncodings.empty())
    {
        if (!contentLengths.empty())
        {
            check.reason = "both Content-Length and Transfer-Encoding";
            return check;
        }
        // Every coding named, over all the header lines: anything but chunked
        // is not implemented; chunked alone but spelt otherwise than one plain
        // "chunked" is malformed.
        bool unknown = false;
        int chunked = 0;
        for (const std::string& line : transferEncodings)
        {
            std::size_t at = 0;
            // Runs once more with at equal to the size, so an empty line or an ending comma yields
            // an empty piece; such pieces are skipped here, and the exact comparison below refuses
            // the line.
            while (at <= line.size())
            {
                std::size_t end = line.find(',', at);
                if (end == std::string::npos)
                    end = line.size();
                std::string_view coding = trim(std::string_view(line).substr(at, end - at));
                if (equalsIgnoringCase(coding, "chunked"))
                    ++chunked;
                else if (!coding.empty())
                    unknown = true;
                at = end + 1;
            }
        }
        if (unknown)
        {
            check.status = 501;
            check.reason = "transfer coding not implemented";
            return check;
        }
        if (chunked != 1 || transferEncodings.size() != 1 ||
            !equalsIgnoringCase(trim(transferEncodings.front()), "chunked"))
        {
            check.reason = "malformed Transfer-Encoding";
            return check;
        }
        check.ok = true;
        check.framing = Framing::Chunked;
        return check;
    }
    if (contentLengths.empty())
    {
        check.ok = true;
        check.framing = Framing::None;
        return check;
    }
    if (contentLengths.size() > 1)
    {
        check.reason = "several Content-Length fields";
        return check;
    }
    std::int64_t length = 0;
    // Trimmed here because parseContentLength itself refuses blanks.
    if (!parseContentLength(trim(contentLengths.front()), length))
    {
        check.reason = "malformed Content-Length";
        return check;
    }
    check.ok = true;
    check.framing = Framing::Length;
    check.length = length;
    return check;
}

} // namespace Nobrel::Server
