/*
 * Checks how XML text becomes a list of records, where a record is an element of a given name and
 * its child elements supply field names and values. Two entry points are driven: parseNobrelXML
 * builds the list from a stream and logs a failure instead of throwing, while parse fills a
 * handler the caller owns and lets the exception out. A table covers whole documents; the later
 * tests cut input short, reuse a handler, declare entities and log the finished records.
 */
#include "net/NobrelXmlHandler.h"
#include "net/NobrelXmlParser.h"
#include "tests/net/LogCapture.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <sstream>

using Nobrel::NobrelXmlHandler;
using Nobrel::NobrelXmlParser;
using Nobrel::RecordList;
using Nobrel::Test::LogCapture;

namespace {

using Fields = std::map<std::string, std::string>;

// Goes through the entry point that logs errors, so a test that expects a failure looks at the
// returned list and at a LogCapture, not for an exception.
RecordList parse(const std::string& recordName, const std::string& xml)
{
    std::istringstream in(xml);
    return NobrelXmlParser::parseNobrelXML(recordName, in);
}

// Copies the fields out of the records so that whole lists compare by value; comparing the record
// handles themselves would not compare their contents with the expected maps.
std::vector<Fields> fieldsOf(const RecordList& records)
{
    std::vector<Fields> result;
    for (const auto& record : records)
        result.push_back(*record);
    return result;
}

// ---------------------------------------------------------------------------
// Record shapes

TEST(NobrelXmlParserTest, RecordShapes)
{
    // In the nested-field row, the text after the closing b tag still goes to b, so "y" and "tail"
    // join to "ytail" and no field named outer appears. An empty expected list means no record at
    // all, whereas Fields{} means one record without fields.
    const struct
    {
        const char* name;
        const char* recordName;
        const char* xml;
        std::vector<Fields> expected;
    } cases[] = {
        {"two records in a wrapper, document order", "command",
         "<response><command><result>1</result><message>a</message></command>"
         "<command><result>0</result><message>b</message></command></response>",
         {{{"result", "1"}, {"message", "a"}}, {{"result", "0"}, {"message", "b"}}}},
        {"no record element", "command", "<response><result>1</result></response>", {}},
        {"a record without children", "command", "<command/>", {Fields{}}},
        {"values are not trimmed", "command",
         "<command><message>\n    two\n    lines  \n</message></command>", {{{"message", "\n    two\n    lines  \n"}}}},
        {"a repeated field keeps the second value", "command",
         "<command><result>1</result><result>2</result></command>", {{{"result", "2"}}}},
        {"a field with children goes to the last child's name", "command",
         "<command><outer><a>x</a><b>y</b>tail</outer></command>", {{{"a", "x"}, {"b", "ytail"}}}},
        {"text and fields outside a record are ignored", "command",
         "<r>stray<result>9</result><command><result>1</result></command>more</r>", {{{"result", "1"}}}},
        {"record names are case-sensitive", "Command", "<command><result>1</result></command>", {}},
        {"namespaces: the local name counts", "command",
         "<n:r xmlns:n='urn:x'><n:command><n:result>1</n:result></n:command></n:r>", {{{"result", "1"}}}},
        {"CDATA and predefined entities are text", "command",
         "<command><message><![CDATA[<b>&]]> &amp; &#65;</message></command>", {{{"message", "<b>& & A"}}}},
        {"attributes are ignored", "info", "<info profile='x'><profile>alice</profile></info>",
         {{{"profile", "alice"}}}},
        // The inner end tag closes the record: the outer one is lost, "c" falls
        // outside any record and the inner record is listed twice.
        {"an element of the record name inside a record", "command",
         "<command><a>1</a><command><b>2</b></command><c>3</c></command>", {{{"b", "2"}}, {{"b", "2"}}}},
    };
    for (const auto& c : cases)
    {
        // Names the row in a failure message, since the rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fieldsOf(parse(c.recordName, c.xml)), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Broken input

TEST(NobrelXmlParserTest, ACutDocumentKeepsTheRecordsCompletedBeforeAndLogsOneError)
{
    // The cut falls inside the end tag of the second result, so the second command has its text
    // but never closes and must not be listed.
    const std::string xml = "<response><command><result>1</result></command><command><result>2</res";
    LogCapture log;
    const RecordList records = parse("command", xml);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Nobrel::recordValue(records[0], "result"), "1");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_ERROR);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // leaves the parser's own wording free.
    EXPECT_EQ(lines[0].text.rfind("Nobrel::NobrelXmlParser::parseNobrelXML : ", 0), 0u) << lines[0].text;
}

TEST(NobrelXmlParserTest, NeverThrowsOnGarbage)
{
    LogCapture log;
    // Covers input that is empty, is not markup, has mismatched tags, names an unknown encoding,
    // or is an HTML page cut before its last end tag. None holds a command element, so the list
    // must be empty whether or not the parse fails.
    const char* inputs[] = {"", "not xml", "<", "<a></b>", "\xff\xfe<\x00", "<html><body>502 Bad Gateway</body>",
                            "<?xml version='1.0' encoding='nonsense'?><a/>"};
    for (const char* input : inputs)
    {
        EXPECT_NO_THROW(EXPECT_TRUE(parse("command", input).empty())) << input;
    }
}

TEST(NobrelXmlParserTest, AStreamThatThrowsIsAParseErrorToo)
{
    std::istringstream in("<command><result>1</result></command><command>");
    // Reading past the end now throws from inside the stream, in the middle of the parse. That
    // exception has to end up as the same single logged error as malformed XML.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    LogCapture log;
    EXPECT_NO_THROW(NobrelXmlParser::parseNobrelXML("command", in));
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "Nobrel::NobrelXmlParser::parseNobrelXML : "), 1);
}

// Unlike parseNobrelXML, parse passes the failure to its caller; the record completed before the
// error stays readable in the handler, while the one still open is not counted.
TEST(NobrelXmlParserTest, TheInPlaceParseThrowsPocoExceptions)
{
    NobrelXmlHandler handler("command");
    std::istringstream in("<command><result>1</result></command><command>");
    EXPECT_THROW(NobrelXmlParser::parse(handler, in), Poco::Exception);
    EXPECT_EQ(handler.getRecords().size(), 1u);
}

TEST(NobrelXmlParserTest, AReusedHandlerStartsEachDocumentAfresh)
{
    NobrelXmlHandler handler("command");
    // Leaves two kinds of state behind: one finished record, and an open one with a field already
    // filled. Either would show up in the second parse if the handler did not reset at the start
    // of a document.
    std::istringstream broken("<command><result>1</result></command><command><half>x</half>");
    EXPECT_THROW(NobrelXmlParser::parse(handler, broken), Poco::Exception);
    std::istringstream good("<command><result>2</result></command>");
    NobrelXmlParser::parse(handler, good);
    ASSERT_EQ(handler.getRecords().size(), 1u);
    EXPECT_EQ(*handler.getRecords()[0], (Fields{{"result", "2"}}));
}

// ---------------------------------------------------------------------------
// Entities: nothing is fetched and nothing expands

TEST(NobrelXmlParserTest, ABillionLaughsDocumentIsRefusedWithoutExpanding)
{
    std::string xml = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lollollollollollollollollollol'>";
    // Each level refers ten times to the level below: lol1 to lol, lol2 to lol1, up to lol9. Nine
    // levels would therefore yield 10^9 copies of the innermost text.
    for (int i = 1; i <= 9; ++i)
    {
        xml += "<!ENTITY lol" + std::to_string(i) + " '";
        for (int j = 0; j < 10; ++j)
            xml += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        xml += "'>";
    }
    xml += "]><r><command><message>&lol9;</message></command></r>";
    LogCapture log;
    const RecordList records = parse("command", xml);
    // Fully expanded the message would be 3 GB; the parse stops at the first
    // declaration instead.
    EXPECT_TRUE(records.empty());
    // Looks for the specific message, because an empty list alone would also result from any other
    // parse error.
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "Entity declarations are not accepted"), 1) << log.all();
}

TEST(NobrelXmlParserTest, AnExternalEntityIsNeverRead)
{
    Nobrel::Test::TempDir dir;
    Nobrel::Test::writeFile(dir.file("secret.txt"), "top secret");
    const std::string xml = "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + dir.file("secret.txt") +
                            "'>]><r><command><message>&x;</message></command></r>";
    LogCapture log;
    const RecordList records = parse("command", xml);
    // The list may well be empty, as the test does not require the document to parse. It requires
    // that the file's text turns up neither in a field nor, below, in the log.
    for (const auto& record : records)
        EXPECT_EQ(Nobrel::recordValue(record, "message").find("top secret"), std::string::npos);
    EXPECT_EQ(log.all().find("top secret"), std::string::npos);
}

// Guards against refusing too much: a DOCTYPE alone is harmless to the parse, and only entity
// declarations are to stop it.
TEST(NobrelXmlParserTest, ADoctypeWithoutEntitiesIsStillRead)
{
    EXPECT_EQ(parse("command", "<!DOCTYPE r><r><command><result>1</result></command></r>").size(), 1u);
}

// ---------------------------------------------------------------------------
// Logging the records

TEST(NobrelXmlParserTest, LogRecordsWritesOneDebugLinePerFieldInKeyOrder)
{
    NobrelXmlHandler handler("command");
    std::istringstream in("<r><command><result>1</result><message>hi there</message></command>"
                          "<command><b>2</b><a>1</a></command></r>");
    NobrelXmlParser::parse(handler, in);
    // Created after the parse, so that it holds just the lines written by logRecords.
    LogCapture log;
    handler.logRecords();
    std::vector<std::string> texts;
    for (const auto& line : log.lines())
    {
        EXPECT_EQ(line.priority, Poco::Message::PRIO_DEBUG);
        texts.push_back(line.text);
    }
    // Records keep document order, but the fields within one are sorted by key: the second record
    // has b before a in the XML and is logged as a, then b.
    EXPECT_EQ(texts, (std::vector<std::string>{"message : hi there", "result : 1", "a : 1", "b : 2"}));
}

} // namespace
