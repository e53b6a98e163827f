#pragma once

#include "support/RecordMap.h"

#include <istream>
#include <string>

namespace Nobrel {

class NobrelXmlHandler;

/// Reads the server's XML answers into records (see NobrelXmlHandler).
///
/// The parser is namespace-aware and never fetches anything: external general
/// and parameter entities are off, and a document that declares an entity is
/// refused, so no DTD can make a small answer expand into a large one.
class NobrelXmlParser
{
public:
    /// Every recordName element of the stream as a record. Never throws: a
    /// malformed or cut document gives the records completed before the error
    /// and one error line on logger "root".
    static RecordList parseNobrelXML(const std::string& recordName, std::istream& input);

    /// Feeds the stream through a parser set up like parseNobrelXML into the
    /// given handler. XML and stream errors are thrown as Poco exceptions, for
    /// callers that must tell a malformed answer from an empty one.
    static void parse(NobrelXmlHandler& handler, std::istream& input);
};

} // namespace Nobrel
