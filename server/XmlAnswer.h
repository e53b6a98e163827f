#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Nobrel::Server {

/// The XML documents the server answers with: records (elements of one name)
/// whose children are text fields, inside one <response> element, which is the
/// shape the client's record parser reads. Not safe for concurrent use.
class XmlAnswer
{
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    XmlAnswer();
    virtual ~XmlAnswer();

    /// Appends one record element named recordName with the fields in order.
    XmlAnswer& add(const std::string& recordName, const Fields& fields);

    /// The whole document.
    std::string str() const;

    /// A document of one "command" record with "result" and "message".
    static std::string command(const std::string& result, const std::string& message);

    /// Text escaped for element content; bytes XML cannot carry (control
    /// characters other than tab and line breaks) are dropped.
    static std::string escape(const std::string& text);

private:
    std::string _body;
};

} // namespace Nobrel::Server
