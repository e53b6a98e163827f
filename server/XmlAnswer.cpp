/*
 * Collects records as text in one string and wraps them in the document's head and root element on
 * request. str leaves the collected records untouched, so more can be added afterwards.
 */
#include "server/XmlAnswer.h"

namespace Nobrel::Server {

XmlAnswer::XmlAnswer() = default;
XmlAnswer::~XmlAnswer() = default;

// Only values are escaped. Record and field names go in as given, so they must be valid XML names.
XmlAnswer& XmlAnswer::add(const std::string& recordName, const Fields& fields)
{
    _body += "<" + recordName + ">";
    for (const auto& [name, value] : fields)
        _body += "<" + name + ">" + escape(value) + "</" + name + ">";
    _body += "</" + recordName + ">\n";
    return *this;
}

std::string XmlAnswer::str() const
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n" + _body + "</response>\n";
}

std::string XmlAnswer::command(const std::string& result, const std::string& message)
{
    return XmlAnswer().add("command", {{"result", result}, {"message", message}}).str();
}

std::string XmlAnswer::escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
    {
        // Compared as unsigned, since where char is signed the bytes of multi-byte UTF-8
        // characters would be negative and get dropped as control characters.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r')
                out += ch;
            break;
        }
    }
    return out;
}

} // namespace Nobrel::Server
