/*
 * Keeps named fields in insertion order and converts a row to and from a compact binary form and
 * an XML file. _fields holds the names and values, and _index maps each name to its position
 * there, so both must change together. The binary form is a header followed by name, type tag and
 * value for each field. The file form is built by toXml and read back by parseXml, whose SAX
 * handler fills a row event by event. Both read paths empty the row first, parse into a temporary
 * and swap it in on success, so a failed read leaves an empty row.
 */
#include "support/VariantRow.h"

#include "platform/Platform.h"
#include "support/Base64.h"
#include "support/ByteStream.h"
#include "support/Exception.h"
#include "platform/PathText.h"

#include <Poco/Exception.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/DeclHandler.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>


namespace Nobrel::Data {

namespace {

constexpr char ROW_MAGIC[] = {'N', 'V', 'R', 'W'};
constexpr std::uint16_t ROW_VERSION = 1;
// Magic, 16-bit version and 32-bit field count: 4 + 2 + 4 = 10 bytes.
constexpr std::size_t ROW_HEADER_BYTES = sizeof ROW_MAGIC + 2 + 4;
// Empty name, type tag, Empty value: the least a field can take.
constexpr std::size_t MIN_FIELD_BYTES = 4 + 1;

// ---- binary form ----------------------------------------------------------

std::size_t valueBytes(const VariantField& field)
{
    // Has to agree with what writeValue puts out, because getSize decides from it whether a buffer
    // is large enough. The 4 in front of text and raw bytes is their length prefix.
    switch (field.getType())
    {
    case VariantField::Type::Int:
        return 4;
    case VariantField::Type::Int64:
        return 8;
    case VariantField::Type::Bool:
        return 1;
    case VariantField::Type::String:
        return 4 + field.getString().size();
    case VariantField::Type::Raw:
        return 4 + field.getRawData().getTotalBytes();
    case VariantField::Type::Empty:
        break;
    }
    return 0;
}

// Writes the value alone; the caller puts the type tag in front of it. An Empty field has no
// bytes, so there is nothing to do and that counts as success. A change of layout here must also
// be made in valueBytes and readValue.
bool writeValue(ByteStream::Writer& out, const VariantField& field)
{
    switch (field.getType())
    {
    case VariantField::Type::Int:
        return out.putI32(field.getInt());
    case VariantField::Type::Int64:
        return out.putI64(field.getInt64());
    case VariantField::Type::Bool:
        return out.putU8(field.getBool() ? 1 : 0);
    case VariantField::Type::String:
        return out.putString(field.getString());
    case VariantField::Type::Raw:
        return out.putSized(field.getRawData().getRawData(), field.getRawData().getTotalBytes());
    case VariantField::Type::Empty:
        break;
    }
    return true;
}

// Counterpart of writeValue, with the tag already taken from the input. field is assigned only
// when its value was read completely.
bool readValue(ByteStream::Reader& in, std::uint8_t tag, VariantField& field)
{
    // The enum has a fixed underlying type, so any byte may be cast to it; a tag without a case
    // here drops out of the switch and is refused.
    switch (static_cast<VariantField::Type>(tag))
    {
    case VariantField::Type::Empty:
        field = VariantField();
        return true;
    case VariantField::Type::Int:
    {
        std::int32_t value = 0;
        if (!in.getI32(value))
            return false;
        field = VariantField(value);
        return true;
    }
    case VariantField::Type::Int64:
    {
        std::int64_t value = 0;
        if (!in.getI64(value))
            return false;
        field = VariantField(value);
        return true;
    }
    case VariantField::Type::Bool:
    {
        // Only 0 and 1, so that every accepted row writes back to the same bytes.
        std::uint8_t value = 0;
        if (!in.getU8(value) || value > 1)
            return false;
        field = VariantField(value == 1);
        return true;
    }
    case VariantField::Type::String:
    {
        std::string value;
        if (!in.getString(value))
            return false;
        field = VariantField(value);
        return true;
    }
    case VariantField::Type::Raw:
    {
        std::uint32_t length = 0;
        const std::uint8_t* data = nullptr;
        if (!in.getU32(length) || !in.getBytes(length, data))
            return false;
        field = VariantField(RawData(data, length));
        return true;
    }
    }
    return false; // unknown tag
}

// ---- file form --------------------------------------------------------------
//
// <?xml version="1.0" encoding="UTF-8"?>
// <row version="1">
//   <field name="syncfolderlocation" type="string">DEFAULT</field>
// </row>
//
// Types: empty, int, int64, bool, string, string64, raw. Text that XML 1.0 cannot
// carry (control characters, bytes that are not UTF-8) goes as string64, and such
// a name as name64, both base64, so every value comes back byte for byte.

constexpr const char* FILE_ROW_VERSION = "1";

// Below 0x20 only tab, line feed and carriage return are allowed. The gaps between the ranges
// leave out the surrogates 0xD800 to 0xDFFF as well as 0xFFFE and 0xFFFF.
bool isXmlChar(std::uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD)
           || (cp >= 0x10000 && cp <= 0x10FFFF);
}

/// True when text is well-formed UTF-8 made only of characters XML 1.0 allows.
bool isXmlText(const std::string& text)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n)
    {
        // The lead byte gives the length and the top bits of the character. 0xC0 and 0xC1 are not
        // accepted, as they could only begin a two-byte form of a character that fits in one byte;
        // neither is a stray continuation byte.
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80)
        {
            length = 1;
            cp = lead;
        }
        else if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
            cp = lead & 0x1Fu;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            cp = lead & 0x0Fu;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            cp = lead & 0x07u;
        }
        else
            return false;
        // i is below n here, so the subtraction cannot wrap. A sequence cut off by the end of the
        // text is refused before its missing bytes would be touched.
        if (n - i < length)
            return false;
        // Each continuation byte adds six bits. For E2 82 AC the lead leaves 0x2, the next byte
        // makes it 0x82 and the last one 0x20AC.
        for (std::size_t k = 1; k < length; ++k)
        {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u)
                return false;
            cp = (cp << 6) | (next & 0x3Fu);
        }
        // Two-byte forms need no test, since leads start at 0xC2. E0 80 80 would decode to 0,
        // which is below 0x800 and therefore refused.
        bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        if (overlong || !isXmlChar(cp)) // isXmlChar also refuses surrogates and > U+10FFFF
            return false;
        i += length;
    }
    return true;
}

/// Escapes markup and the whitespace that XML parsers would otherwise normalise
/// (CR in text, tab/CR/LF in attributes).
void appendEscaped(std::string& out, const std::string& text)
{
    // Going byte by byte does not break UTF-8, because the bytes of a multi-byte character are all
    // 0x80 or above and match none of the cases.
    for (char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c; break;
        }
    }
}

// Gives the plain type names. The choice between "string" and "string64" depends on the content
// and is made in toXml.
const char* fileTypeName(VariantField::Type type)
{
    switch (type)
    {
    case VariantField::Type::Int: return "int";
    case VariantField::Type::Int64: return "int64";
    case VariantField::Type::String: return "string";
    case VariantField::Type::Raw: return "raw";
    case VariantField::Type::Bool: return "bool";
    case VariantField::Type::Empty: break;
    }
    return "empty";
}

std::string toXml(const VariantRow& row)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<row version=\"";
    xml += FILE_ROW_VERSION;
    xml += "\">\n";
    // Fields are written in insertion order, so a row read back from the file compares equal to
    // the one written.
    for (const std::string& name : row.getFieldNames())
    {
        const VariantField& field = row[name];
        xml += "  <field ";
        // Name and value are judged separately: a field may have a plain name and a base64 value,
        // or the reverse. The reader tells them apart by the attribute and by the type.
        if (isXmlText(name))
        {
            xml += "name=\"";
            appendEscaped(xml, name);
        }
        else
        {
            xml += "name64=\"";
            Base64::append(xml, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
        }
        xml += "\" type=\"";
        std::string value;
        VariantField::Type type = field.getType();
        if (type == VariantField::Type::String)
        {
            value = field.getString();
            if (isXmlText(value))
            {
                xml += "string\">";
                appendEscaped(xml, value);
            }
            else
            {
                xml += "string64\">";
                Base64::append(xml, reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
            }
        }
        else
        {
            xml += fileTypeName(type);
            xml += "\">";
            if (type == VariantField::Type::Raw)
                Base64::append(xml, field.getRawData().getRawData(), field.getRawData().getTotalBytes());
            else if (type != VariantField::Type::Empty)
                xml += field.getString(); // decimal or true/false: nothing to escape
        }
        xml += "</field>\n";
    }
    xml += "</row>\n";
    return xml;
}

// Stricter than the text conversion in VariantField: the whole text must be one number that fits
// T. Empty text, "12 ", "+5" and values out of range are refused rather than trimmed or clamped,
// so a damaged file is noticed.
template <typename T>
bool parseDecimal(const std::string& text, T& value)
{
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

using XString = Poco::XML::XMLString;
using XChar = Poco::XML::XMLChar;
using XAttributes = Poco::XML::Attributes;

/// Builds a row from SAX events and refuses anything but the file form. Errors
/// are recorded rather than thrown, because exceptions would have to unwind
/// through the C parser underneath.
class RowXmlHandler : public Poco::XML::DefaultHandler,
                      public Poco::XML::LexicalHandler,
                      public Poco::XML::DeclHandler
{
public:
    explicit RowXmlHandler(VariantRow& row)
        : _row(row)
    {
    }

    // The row element must have been closed as well, so input that ends early without a recorded
    // error does not count as a complete row.
    bool succeeded() const { return !_failed && _rootClosed; }
    // Once set, the flag is not cleared again. The element and text callbacks then return at once,
    // so the rest of the document adds nothing to the row.
    void fail() { _failed = true; }

    // _depth is still that of the parent here: 0 means this element must be the row and 1 that it
    // must be a field. It goes up even after a failure, which does no harm because later events
    // are ignored.
    void startElement(const XString&, const XString&, const XString& qname, const XAttributes& attributes) override
    {
        if (_failed)
            return;
        if (_depth == 0)
            startRow(qname, attributes);
        else if (_depth == 1)
            startField(qname, attributes);
        else
            fail(); // fields hold text only
        ++_depth;
    }

    void endElement(const XString&, const XString&, const XString&) override
    {
        if (_failed)
            return;
        // After the decrement the depth tells what was closed: 1 means a field has ended and its
        // text is complete, 0 means the row itself has ended.
        --_depth;
        if (_depth == 1)
            endField();
        else if (_depth == 0)
            _rootClosed = true;
    }

    // The parser may deliver one text in several pieces, so inside a field they are collected in
    // _text and interpreted only by endField. Between fields only the blanks of the indentation
    // are allowed.
    void characters(const XChar ch[], int start, int length) override
    {
        if (_failed || length <= 0)
            return;
        if (_depth == 2)
        {
            _text.append(ch + start, static_cast<std::size_t>(length));
            return;
        }
        for (int i = start; i < start + length; ++i)
        {
            if (ch[i] != ' ' && ch[i] != '\t' && ch[i] != '\n' && ch[i] != '\r')
            {
                fail(); // text between fields
                return;
            }
        }
    }

    void ignorableWhitespace(const XChar ch[], int start, int length) override
    {
        characters(ch, start, length);
    }

    void processingInstruction(const XString&, const XString&) override { fail(); }
    void skippedEntity(const XString&) override { fail(); }
    void notationDecl(const XString&, const XString*, const XString*) override { fail(); }
    void unparsedEntityDecl(const XString&, const XString*, const XString&, const XString&) override { fail(); }

    // No document type at all: that is where entity expansion attacks live.
    void startDTD(const XString&, const XString&, const XString&) override { fail(); }
    void endDTD() override { fail(); }
    void startEntity(const XString&) override { fail(); }
    void endEntity(const XString&) override { fail(); }
    // The content of a CDATA section arrives through characters like any other text, so its
    // borders need no handling.
    void startCDATA() override {}
    void endCDATA() override {}
    // Comments are skipped. One inside a field only splits the text into two pieces, which
    // characters joins again.
    void comment(const XChar[], int, int) override {}
    void attributeDecl(const XString&, const XString&, const XString*, const XString*) override { fail(); }
    void elementDecl(const XString&, const XString&) override { fail(); }
    void externalEntityDecl(const XString&, const XString*, const XString&) override { fail(); }
    void internalEntityDecl(const XString&, const XString&) override { fail(); }

private:
    // Exactly one attribute is accepted, and its value must match the version that toXml writes.
    void startRow(const XString& qname, const XAttributes& attributes)
    {
        if (qname != "row" || attributes.getLength() != 1 || attributes.getQName(0) != "version"
            || attributes.getValue(0) != FILE_ROW_VERSION)
            fail();
    }

    void startField(const XString& qname, const XAttributes& attributes)
    {
        if (qname != "field")
        {
            fail();
            return;
        }
        // Attributes may come in any order. Each problem found in the loop ends with haveName
        // false, so the single test after the loop reports it.
        bool haveName = false;
        bool haveType = false;
        for (int i = 0; i < attributes.getLength(); ++i)
        {
            const XString& attribute = attributes.getQName(i);
            if (attribute == "name" && !haveName)
            {
                _name = attributes.getValue(i);
                haveName = true;
            }
            else if (attribute == "name64" && !haveName)
            {
                haveName = Base64::decode(attributes.getValue(i), _name);
                if (!haveName)
                    break;
            }
            else if (attribute == "type")
            {
                _type = attributes.getValue(i);
                haveType = true;
            }
            else
            {
                haveName = false; // unknown attribute, or both name and name64
                break;
            }
        }
        // A second field of the same name is refused here, because the assignment in endField
        // would silently replace the first one.
        if (!haveName || !haveType || _row.hasField(_name))
            fail();
        // Without this a field would begin with the text of the field before it.
        _text.clear();
    }

    // Turns the collected text into a value according to _type. Text that does not fit its type
    // marks the document as failed and adds no field; so does an unknown type, or an "empty" field
    // that has content.
    void endField()
    {
        VariantField field;
        if (_type == "string")
            field = VariantField(_text);
        else if (_type == "string64")
        {
            std::string decoded;
            if (!Base64::decode(_text, decoded))
                return fail();
            field = VariantField(decoded);
        }
        else if (_type == "int")
        {
            std::int32_t value = 0;
            if (!parseDecimal(_text, value))
                return fail();
            field = VariantField(value);
        }
        else if (_type == "int64")
        {
            std::int64_t value = 0;
            if (!parseDecimal(_text, value))
                return fail();
            field = VariantField(value);
        }
        else if (_type == "bool")
        {
            // Only the two words toXml writes are accepted; "yes" and "1", which
            // VariantField::getBool understands, are not.
            if (_text != "true" && _text != "false")
                return fail();
            field = VariantField(_text == "true");
        }
        else if (_type == "raw")
        {
            std::string decoded;
            if (!Base64::decode(_text, decoded))
                return fail();
            field = VariantField(RawData(decoded.data(), decoded.size()));
        }
        else if (_type != "empty" || !_text.empty())
            return fail();
        // startField has made sure that the name is new, so this appends the field and keeps the
        // order of the document.
        _row[_name] = field;
    }

    // Filled while parsing goes on, so it may hold some fields when the document turns out to be
    // bad. The caller has to discard it then.
    VariantRow& _row;
    // Number of open elements: 0 outside the row, 1 inside it, 2 inside a field.
    int _depth = 0;
    bool _failed = false;
    // Set when the row's end tag has been seen.
    bool _rootClosed = false;
    // Name, type and collected text of the field being read; startField begins them and endField
    // uses them.
    std::string _name;
    std::string _type;
    std::string _text;
};

// On false, row may be partly filled, so the caller passes a temporary and not the row it wants to
// keep.
bool parseXml(const std::string& xml, VariantRow& row)
{
    // The parser below refuses a DTD as it meets one; refusing the bytes first
    // means no declaration is ever processed at all.
    if (xml.find("<!DOCTYPE") != std::string::npos || xml.find("<!ENTITY") != std::string::npos)
        return false;
    // Declared before the parser, which only holds pointers to it, so that it is destroyed after
    // the parser.
    RowXmlHandler handler(row);
    Poco::XML::SAXParser parser;
    // UTF-8 only, whatever the document declares, so that the scan above sees
    // the same characters the parser does.
    parser.setEncoding("UTF-8");
    // The handler compares qualified names exactly as they stand in the document, so no namespace
    // processing is wanted.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, false);
    // With both kinds of external entity switched off, parsing does not load anything besides the
    // given bytes.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    parser.setContentHandler(&handler);
    parser.setDTDHandler(&handler);
    // The property takes an untyped pointer, so the cast to the exact base class has to happen
    // first: the handler has several bases at different addresses, and a plain pointer to it would
    // be taken for the wrong one.
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_DECLARATION_HANDLER,
                       static_cast<Poco::XML::DeclHandler*>(&handler));
    try
    {
        parser.parseMemoryNP(xml.data(), xml.size());
    }
    catch (const Poco::Exception&)
    {
        return false; // not well-formed XML
    }
    return handler.succeeded();
}

/// At most limit + 1 bytes, so that an oversized (or endless) file is seen as such
/// without reading it whole.
bool readFileBounded(const std::string& path, std::size_t limit, std::string& content)
{
    std::ifstream in(Platform::pathOf(path), std::ios::binary);
    if (!in)
        return false;
    content.clear();
    char chunk[16384];
    // The last chunk is usually short and sets the stream's fail state although its bytes are
    // good, so gcount decides instead. The following read then yields nothing and ends the loop.
    // Reading also stops once content has passed limit.
    while (content.size() <= limit && in.read(chunk, sizeof chunk).gcount() > 0)
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Reaching the end sets the eof and fail states, which is normal here; only bad means that
    // reading itself went wrong.
    return !in.bad() && content.size() <= limit;
}

} // namespace

VariantRow::VariantRow() = default;

VariantRow::~VariantRow() = default;

// An unknown name is added as an Empty field, so merely asking for it changes the row; hasField
// tests without adding. Adding a field may move the stored ones, so a returned reference should
// not be kept while other names are added.
VariantField& VariantRow::operator[](const std::string& name)
{
    auto found = _index.find(name);
    if (found != _index.end())
        return _fields[found->second].second;
    _fields.emplace_back(name, VariantField());
    // The new field is the last one, so its position is the size minus one. Positions stay valid
    // because fields are only appended, or removed all at once by clear.
    _index.emplace(name, _fields.size() - 1);
    return _fields.back().second;
}

// A const row cannot add the missing field, so an unknown name throws here instead of giving an
// Empty value.
const VariantField& VariantRow::operator[](const std::string& name) const
{
    auto found = _index.find(name);
    if (found == _index.end())
        throw Nobrel::Exception("VariantRow has no field \"" + name + "\"");
    return _fields[found->second].second;
}

bool VariantRow::hasField(const std::string& name) const
{
    return _index.count(name) != 0;
}

std::size_t VariantRow::getNumFields() const
{
    return _fields.size();
}

std::vector<std::string> VariantRow::getFieldNames() const
{
    std::vector<std::string> names;
    names.reserve(_fields.size());
    for (const auto& field : _fields)
        names.push_back(field.first);
    return names;
}

// Both must go together: an index entry left behind would point past the end of _fields.
void VariantRow::clear()
{
    _fields.clear();
    _index.clear();
}

// Each field takes a 4-byte name length, the name, a 1-byte tag and the value. A row with one Int
// field "id" needs 10 + 4 + 2 + 1 + 4 = 21 bytes.
std::size_t VariantRow::getSize() const
{
    std::size_t size = ROW_HEADER_BYTES;
    for (const auto& [name, field] : _fields)
        size += 4 + name.size() + 1 + valueBytes(field);
    return size;
}

// The buffer is not resized: the caller must provide at least getSize bytes. Exactly that many is
// best, since read refuses a buffer with bytes left over behind the last field.
bool VariantRow::write(RawData& buffer) const
{
    // A row that read would refuse is not written either.
    if (getSize() > MAX_BYTES || buffer.getTotalBytes() < getSize()
        || _fields.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    ByteStream::Writer out(buffer.getRawData(), buffer.getTotalBytes());
    bool ok = out.putBytes(ROW_MAGIC, sizeof ROW_MAGIC) && out.putU16(ROW_VERSION)
              && out.putU32(static_cast<std::uint32_t>(_fields.size()));
    for (const auto& [name, field] : _fields)
    {
        if (!ok)
            break;
        // The order name, tag, value is the one read expects. The first failure ends the loop, and
        // the buffer then holds an incomplete row.
        ok = out.putString(name) && out.putU8(static_cast<std::uint8_t>(field.getType())) && writeValue(out, field);
    }
    return ok;
}

bool VariantRow::read(const RawData& buffer)
{
    return read(buffer.getRawData(), buffer.getTotalBytes());
}

bool VariantRow::read(const std::uint8_t* bytes, std::size_t size)
{
    // Done before the input is looked at, so bytes must not point into a Raw field of this same
    // row.
    clear();
    if (!bytes || size > MAX_BYTES)
        return false;
    VariantRow parsed;
    try
    {
        ByteStream::Reader in(bytes, size);
        std::uint16_t version = 0;
        std::uint32_t count = 0;
        // The count is checked against the bytes that are left, at 5 bytes for the smallest field:
        // with 50 bytes remaining, a count above 10 is refused before anything is reserved.
        if (!in.expect(ROW_MAGIC, sizeof ROW_MAGIC) || !in.getU16(version) || version != ROW_VERSION
            || !in.getU32(count) || count > in.remaining() / MIN_FIELD_BYTES)
            return false;
        // The count is only a claim until the fields are there: reserve a little.
        parsed._fields.reserve(std::min<std::size_t>(count, 1024));
        for (std::uint32_t i = 0; i < count; ++i)
        {
            std::string name;
            std::uint8_t tag = 0;
            VariantField field;
            // Evaluated from left to right, which follows the byte order of the format. A repeated
            // name is refused, as the assignment below would overwrite the earlier field and the
            // row would end up with fewer fields than counted.
            if (!in.getString(name) || parsed.hasField(name) || !in.getU8(tag) || !readValue(in, tag, field))
                return false;
            parsed[name] = std::move(field);
        }
        // Bytes behind the last field mean that the count or the length is wrong, so the whole row
        // is refused.
        if (in.remaining() != 0)
            return false;
    }
    catch (const std::bad_alloc&)
    {
        return false; // counts and lengths are bounded by the input, but memory may still run out
    }
    // The list and its index are exchanged together, and only after everything was accepted.
    _fields.swap(parsed._fields);
    _index.swap(parsed._index);
    return true;
}

// The whole document is built in memory and its size checked before the file is replaced, so a row
// that is too large leaves the existing file untouched.
bool VariantRow::write(const std::string& path) const
{
    std::string xml;
    try
    {
        xml = toXml(*this);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    if (xml.size() > MAX_FILE_BYTES)
        return false; // read would refuse it
    return Platform::Platform::instance().replaceFile(path, xml);
}

// Follows the same pattern as the binary read: fields gathered before an error stay in parsed and
// vanish with it, and the row remains empty.
bool VariantRow::read(const std::string& path)
{
    clear();
    VariantRow parsed;
    try
    {
        std::string xml;
        if (!readFileBounded(path, MAX_FILE_BYTES, xml) || !parseXml(xml, parsed))
            return false;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    _fields.swap(parsed._fields);
    _index.swap(parsed._index);
    return true;
}

// Order counts: the same fields added in another order make a different row. _index follows from
// _fields and needs no comparison.
bool VariantRow::operator==(const VariantRow& other) const
{
    return _fields == other._fields;
}

} // namespace Nobrel::Data
