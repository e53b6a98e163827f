#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Nobrel::Server {

/// Strict readers of the parts of a request that the server takes apart itself:
/// percent-encoded text, query strings, and the headers that say where a body
/// ends. Pure functions of their input (no I/O, no POCO), so that a fuzz target
/// can call them directly. Each one either accepts its input whole or refuses
/// it: nothing malformed is passed on half-decoded.
class RequestSyntax
{
public:
    using Parameters = std::vector<std::pair<std::string, std::string>>;

    /// Query fields beyond this many make the request malformed (the client
    /// sends at most a handful).
    static constexpr std::size_t MAX_QUERY_FIELDS = 64;

    /// Decodes %XX escapes (either case of hex digit); with plusAsSpace a '+'
    /// becomes a blank. False, with out unspecified, when a '%' is not followed
    /// by two hex digits.
    static bool percentDecode(std::string_view text, bool plusAsSpace, std::string& out);

    /// Reads a raw (still encoded) query the way Poco::URI::getQueryParameters
    /// does, so that the handlers see the same fields: '&' separates fields, the
    /// first '=' separates name from value, '+' is a blank, and an empty field
    /// gives an empty pair. False on a bad escape or more than maxFields fields.
    static bool parseQuery(std::string_view rawQuery, std::size_t maxFields, Parameters& out);

    /// A Content-Length value: one or more decimal digits and nothing else (no
    /// sign, no blanks, no list), within the range of a signed 64-bit number.
    static bool parseContentLength(std::string_view text, std::int64_t& out);

    /// How a request's body ends, from all of its Content-Length and
    /// Transfer-Encoding field values (one entry per header line, in order).
    enum class Framing
    {
        /// Neither header: no body.
        None,
        /// Exactly one valid Content-Length.
        Length,
        /// One Transfer-Encoding of exactly "chunked".
        Chunked,
    };
    struct FramingCheck
    {
        bool ok = false;
        Framing framing = Framing::None;
        std::int64_t length = 0;
        /// When not ok: 400 for malformed framing, 501 for a transfer coding
        /// the server does not implement.
        int status = 400;
        std::string reason;
    };
    /// Refuses what would let the server and a client (or a proxy between them)
    /// disagree about where the body ends: a Content-Length that is not a plain
    /// number or that overflows, several Content-Length fields, Content-Length
    /// together with Transfer-Encoding, and any transfer coding other than a
    /// single "chunked".
    static FramingCheck checkFraming(const std::vector<std::string>& contentLengths,
                                     const std::vector<std::string>& transferEncodings);
};

} // namespace Nobrel::Server
