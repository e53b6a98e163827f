#pragma once

#include "support/RecordMap.h"

#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <string>

namespace Nobrel {

/// SAX handler that turns every element named recordName into one record whose
/// fields are the texts of its child elements. Values are kept exactly as they
/// stand in the document (no trimming). One handler belongs to one parse on one
/// thread; it may be reused for another document.
///
/// Elements nested deeper than kMaxDepth stop the parse with a SAXException:
/// every answer of ours is a few levels deep, and a parser that follows a deep
/// nesting keeps state for each level.
class NobrelXmlHandler : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler
{
public:
    static constexpr int kMaxDepth = 32;

    explicit NobrelXmlHandler(const std::string& recordName);
    ~NobrelXmlHandler() override;

    void setDocumentLocator(const Poco::XML::Locator* loc) override;
    /// Starts a new record list, so a handler can read another document.
    void startDocument() override;
    void endDocument() override;
    void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override;
    void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname) override;
    void characters(const Poco::XML::XMLChar ch[], int start, int length) override;
    void ignorableWhitespace(const Poco::XML::XMLChar ch[], int start, int length) override;
    void processingInstruction(const Poco::XML::XMLString& target, const Poco::XML::XMLString& data) override;
    void startPrefixMapping(const Poco::XML::XMLString& prefix, const Poco::XML::XMLString& uri) override;
    void endPrefixMapping(const Poco::XML::XMLString& prefix) override;
    void skippedEntity(const Poco::XML::XMLString& name) override;

    void startDTD(const Poco::XML::XMLString& name, const Poco::XML::XMLString& publicId,
                  const Poco::XML::XMLString& systemId) override;
    void endDTD() override;
    void startEntity(const Poco::XML::XMLString& name) override;
    void endEntity(const Poco::XML::XMLString& name) override;
    void startCDATA() override;
    void endCDATA() override;
    void comment(const Poco::XML::XMLChar ch[], int start, int length) override;

    /// The completed records in the order of their end tags. The maps are
    /// shared with the handler, not copied.
    RecordList getRecords() const;

    /// One debug line "name : value" per field of every record, on logger "root".
    void logRecords() const;

private:
    const Poco::XML::Locator* _locator = nullptr;
    std::string _recordName;
    RecordList _records;
    RecordMap _currentRecord;
    bool _inRecord = false;
    int _depth = 0;
    std::string _currentField;
    std::string _currentText;
};

} // namespace Nobrel
