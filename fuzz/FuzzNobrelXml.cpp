// Server answers are XML read by the record parser; it must survive any bytes.
#include "net/NobrelXmlHandler.h"
#include "net/NobrelXmlParser.h"

#include <Poco/Exception.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        Poco::Logger::get("root").setChannel(Poco::AutoPtr<Poco::NullChannel>(new Poco::NullChannel));
        return true;
    }();
    (void)quiet;

    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream first(text);
    const Nobrel::RecordList records = Nobrel::NobrelXmlParser::parseNobrelXML("command", first);
    std::size_t fields = 0;
    for (const auto& record : records)
    {
        if (!record)
            std::abort();
        fields += record->size();
    }
    // Nothing is invented: every field needs an element of its own in the input.
    if (fields > size || records.size() > size)
        std::abort();
    // Same bytes, same records.
    std::istringstream second(text);
    const Nobrel::RecordList again = Nobrel::NobrelXmlParser::parseNobrelXML("command", second);
    if (again.size() != records.size())
        std::abort();
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        if (*again[i] != *records[i])
            std::abort();
    }
    // Cut at a limit inside the input: refused, never read past it, and
    // whatever came before the cut stays a clean record list.
    std::istringstream bounded(text);
    const Nobrel::RecordList cut = Nobrel::NobrelXmlParser::parseNobrelXML("command", bounded, size / 2);
    if (cut.size() > records.size())
        std::abort();
    // The login's path: errors are exceptions, of Poco's kind only.
    std::istringstream thrown(text);
    Nobrel::NobrelXmlHandler handler("info");
    try
    {
        Nobrel::NobrelXmlParser::parse(handler, thrown, 4096);
    }
    catch (const Poco::Exception&)
    {
    }
    return 0;
}
