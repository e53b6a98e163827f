#pragma once

#include "support/RecordMap.h"

#include <cstddef>
#include <istream>
#include <string>

namespace Nobrel {

class NobrelXmlHandler;

/// Reads the server's XML answers into records (see NobrelXmlHandler).
///
/// The parser is namespace-aware and never fetches anything: external general
/// and parameter entities are off, and a document that declares an entity is
/// refused, so no DTD can make a small answer expand into a large one. A
/// document is read up to a limit (more is an error, never read to its end)
/// and nested at most NobrelXmlHandler::kMaxDepth levels.
class NobrelXmlParser
{
public:
    /// The limit of an answer unless the caller gives one.
    static constexpr std::size_t kDefaultMaxBytes = 1024 * 1024;

    /// Every recordName element of the stream as a record. Never throws: a
    /// malformed, cut, too large or too deep document gives the records
    /// completed before the error and one error line on logger "root".
    static RecordList parseNobrelXML(const std::string& recordName, std::istream& input,
                                     std::size_t maxBytes = kDefaultMaxBytes);

    /// Feeds the stream through a parser set up like parseNobrelXML into the
    /// given handler. XML and stream errors, and a document over maxBytes, are
    /// thrown as Poco exceptions, for callers that must tell a malformed answer
    /// from an empty one.
    static void parse(NobrelXmlHandler& handler, std::istream& input, std::size_t maxBytes = kDefaultMaxBytes);
};

} // namespace Nobrel
