// The server's strict readers of request parts (server/RequestSyntax): percent
// decoding, query strings, Content-Length values and the framing check. The
// first byte picks the reader; the rest is its input. Where POCO reads the same
// thing, both must agree on every input the strict reader accepts.
#include "server/RequestSyntax.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using Nobrel::Server::RequestSyntax;

namespace {

void checkDecode(const std::string& text, bool plusAsSpace)
{
    std::string ours;
    const bool ok = RequestSyntax::percentDecode(text, plusAsSpace, ours);
    std::string poco;
    bool pocoOk = true;
    try
    {
        // POCO turns '+' into a blank only after a '?': give it one to skip.
        Poco::URI::decode(plusAsSpace ? "?" + text : text, poco, plusAsSpace);
        if (plusAsSpace)
            poco.erase(0, 1);
    }
    catch (const Poco::Exception&)
    {
        pocoOk = false;
    }
    if (ok != pocoOk || (ok && ours != poco))
        std::abort();
    if (ok && ours.size() > text.size())
        std::abort();
}

void checkQuery(const std::string& text)
{
    RequestSyntax::Parameters ours;
    const bool ok = RequestSyntax::parseQuery(text, RequestSyntax::MAX_QUERY_FIELDS, ours);
    if (!ok)
        return;
    if (ours.size() > RequestSyntax::MAX_QUERY_FIELDS)
        std::abort();
    Poco::URI uri("/p");
    uri.setRawQuery(text);
    Poco::URI::QueryParameters poco;
    try
    {
        poco = uri.getQueryParameters();
    }
    catch (const Poco::Exception&)
    {
        std::abort(); // accepted by us, refused by POCO
    }
    if (poco != ours)
        std::abort();
}

void checkContentLength(const std::string& text)
{
    std::int64_t value = -1;
    const bool ok = RequestSyntax::parseContentLength(text, value);
    bool digits = !text.empty();
    for (char c : text)
        digits = digits && c >= '0' && c <= '9';
    const std::size_t firstSignificant = text.find_first_not_of('0');
    const std::size_t significant = firstSignificant == std::string::npos ? 0 : text.size() - firstSignificant;
    if (ok && (!digits || value < 0))
        std::abort();
    if (digits && significant < 19 && !ok)
        std::abort(); // 18 digits always fit
    if (digits && significant > 19 && ok)
        std::abort(); // 20 never do
    if (ok && std::strtoll(text.c_str(), nullptr, 10) != value)
        std::abort();
}

void checkFraming(const std::string& text)
{
    // Lines: "L..." a Content-Length value, "T..." a Transfer-Encoding value.
    std::vector<std::string> lengths;
    std::vector<std::string> codings;
    std::size_t at = 0;
    while (at < text.size())
    {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty())
            (line[0] == 'L' ? lengths : codings).push_back(line.substr(1));
        at = end + 1;
    }
    const auto check = RequestSyntax::checkFraming(lengths, codings);
    if (check.ok)
    {
        const bool none = lengths.empty() && codings.empty();
        const bool length = lengths.size() == 1 && codings.empty();
        const bool chunked = lengths.empty() && codings.size() == 1;
        if (!(none || length || chunked) || check.length < 0)
            std::abort();
    }
    else if (check.status != 400 && check.status != 501)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5)
    {
    case 0: checkDecode(text, false); break;
    case 1: checkDecode(text, true); break;
    case 2: checkQuery(text); break;
    case 3: checkContentLength(text); break;
    default: checkFraming(text); break;
    }
    return 0;
}
