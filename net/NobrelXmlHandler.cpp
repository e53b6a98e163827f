/*
 * Builds flat records from SAX events: a start tag named _recordName opens a map, other start tags
 * name a field, text gathers in a buffer, and end tags store the field or close the record. This
 * state is carried from event to event, so one handler can follow only one parse at a time. A
 * record is listed at its end tag, so after a failed parse getRecords still returns those
 * completed before the error.
 */
#include "net/NobrelXmlHandler.h"

#include <Poco/Logger.h>
#include <Poco/SAX/SAXException.h>

namespace Nobrel {

NobrelXmlHandler::NobrelXmlHandler(const std::string& recordName) : _recordName(recordName)
{
}

NobrelXmlHandler::~NobrelXmlHandler() = default;

void NobrelXmlHandler::setDocumentLocator(const Poco::XML::Locator* loc)
{
    _locator = loc;
}

void NobrelXmlHandler::startDocument()
{
    // A parse that stopped inside a record must not leak its half record into
    // the next document.
    _records.clear();
    _currentRecord.reset();
    _inRecord = false;
    _depth = 0;
    _currentField.clear();
    _currentText.clear();
}

void NobrelXmlHandler::endDocument()
{
}

void NobrelXmlHandler::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                    const Poco::XML::XMLString&, const Poco::XML::Attributes&)
{
    // The root is level 1, so level 32 still passes and the 33rd throws.
    if (++_depth > kMaxDepth)
        throw Poco::XML::SAXException("Elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (localName == _recordName)
    {
        _currentRecord = makeRecord();
        _inRecord = true;
    }
    else
    {
        _currentField = localName;
        // characters only appends, so without this the previous field's text would run into this
        // one. An empty element thus gives an empty value.
        _currentText.clear();
    }
}

void NobrelXmlHandler::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                  const Poco::XML::XMLString&)
{
    --_depth;
    if (localName == _recordName)
    {
        // _currentRecord stays set after the push and shares its map with the list; this flag
        // keeps elements after the record from writing into it.
        _inRecord = false;
        if (_currentRecord)
            _records.push_back(_currentRecord);
    }
    else if (_inRecord && _currentRecord)
    {
        // Keyed by the last started element, not the one that ends: a field with
        // children ends up under the last child's name.
        (*_currentRecord)[_currentField] = _currentText;
    }
}

void NobrelXmlHandler::characters(const Poco::XML::XMLChar ch[], int start, int length)
{
    // The parser may deliver one text in several calls, as around an entity reference: "a ", "&"
    // and " b" must join to "a & b".
    _currentText.append(ch + start, static_cast<std::size_t>(length));
}

void NobrelXmlHandler::ignorableWhitespace(const Poco::XML::XMLChar[], int, int)
{
}

void NobrelXmlHandler::processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&)
{
}

void NobrelXmlHandler::startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&)
{
}

void NobrelXmlHandler::endPrefixMapping(const Poco::XML::XMLString&)
{
}

void NobrelXmlHandler::skippedEntity(const Poco::XML::XMLString&)
{
}

void NobrelXmlHandler::startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                                const Poco::XML::XMLString&)
{
}

void NobrelXmlHandler::endDTD()
{
}

void NobrelXmlHandler::startEntity(const Poco::XML::XMLString&)
{
}

void NobrelXmlHandler::endEntity(const Poco::XML::XMLString&)
{
}

void NobrelXmlHandler::startCDATA()
{
}

void NobrelXmlHandler::endCDATA()
{
}

void NobrelXmlHandler::comment(const Poco::XML::XMLChar[], int, int)
{
}

RecordList NobrelXmlHandler::getRecords() const
{
    return _records;
}

void NobrelXmlHandler::logRecords() const
{
    Poco::Logger& logger = Poco::Logger::get("root");
    // Checked first so that no strings are built when debug output is off.
    if (!logger.debug())
        return;
    for (const RecordMap& record : _records)
    {
        for (const auto& [name, value] : *record)
            logger.debug(name + " : " + value);
    }
}

} // namespace Nobrel
