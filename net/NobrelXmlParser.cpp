#include "net/NobrelXmlParser.h"

#include "net/BoundedReader.h"
#include "net/NobrelXmlHandler.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/SAX/DeclHandler.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/SAXParser.h>

#include <exception>

namespace Nobrel {

namespace {

/// Stops the parse at the first entity declaration. Server answers never need
/// one, and refusing them is simpler than bounding their expansion.
class EntityDeclarationGuard : public Poco::XML::DeclHandler
{
public:
    void attributeDecl(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString*,
                       const Poco::XML::XMLString*) override
    {
    }
    void elementDecl(const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {}
    void externalEntityDecl(const Poco::XML::XMLString& name, const Poco::XML::XMLString*,
                            const Poco::XML::XMLString&) override
    {
        refuse(name);
    }
    void internalEntityDecl(const Poco::XML::XMLString& name, const Poco::XML::XMLString&) override
    {
        refuse(name);
    }

private:
    [[noreturn]] static void refuse(const Poco::XML::XMLString& name)
    {
        throw Poco::XML::SAXException("Entity declarations are not accepted", name);
    }
};

// A second line behind the guard: expat's own amplification limit, kicked in
// early enough that a parse never grows past a few megabytes of entity text.
const char* const kMaximumAmplification = "20.0";
const char* const kAmplificationThreshold = "1048576";

} // namespace

void NobrelXmlParser::parse(NobrelXmlHandler& handler, std::istream& input, std::size_t maxBytes)
{
    EntityDeclarationGuard guard;
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    parser.setProperty(Poco::XML::SAXParser::PROPERTY_BLA_MAXIMUM_AMPLIFICATION,
                       Poco::XML::XMLString(kMaximumAmplification));
    parser.setProperty(Poco::XML::SAXParser::PROPERTY_BLA_ACTIVATION_THRESHOLD,
                       Poco::XML::XMLString(kAmplificationThreshold));
    parser.setContentHandler(&handler);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<void*>(static_cast<Poco::XML::LexicalHandler*>(&handler)));
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_DECLARATION_HANDLER,
                       static_cast<void*>(static_cast<Poco::XML::DeclHandler*>(&guard)));
    BoundedReader bounded(input, maxBytes);
    std::istream limited(&bounded);
    Poco::XML::InputSource source(limited);
    try
    {
        parser.parse(&source);
    }
    catch (const Poco::Exception&)
    {
        // A document cut at the limit is malformed too: say why it was cut.
        if (bounded.exceeded())
            BoundedReader::refuse("The XML answer", maxBytes);
        throw;
    }
    if (bounded.exceeded())
        BoundedReader::refuse("The XML answer", maxBytes);
}

RecordList NobrelXmlParser::parseNobrelXML(const std::string& recordName, std::istream& input, std::size_t maxBytes)
{
    NobrelXmlHandler handler(recordName);
    try
    {
        parse(handler, input, maxBytes);
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::get("root").error("Nobrel::NobrelXmlParser::parseNobrelXML : " + e.displayText());
    }
    catch (const std::exception& e)
    {
        // A stream that throws on its own (exceptions() set by the caller).
        Poco::Logger::get("root").error(std::string("Nobrel::NobrelXmlParser::parseNobrelXML : ") + e.what());
    }
    return handler.getRecords();
}

} // namespace Nobrel
