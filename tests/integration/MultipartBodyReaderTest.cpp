/*
 * Parses multipart/form-data bodies and checks which parts reach a handler, and with what bytes.
 * filePart() writes one well-formed file part, the tests put boundaries and faults around it, and
 * RecordingHandler keeps what it is handed. Several tests repeat this with many block sizes, so
 * that a boundary falls across the reader's refills. The others cover refused bodies, a part cut
 * short, and handlers that stop early or throw.
 */
#include "server/MultipartBodyReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NameValueCollection.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using Nobrel::Server::MultipartBodyReader;

namespace {

// The boundary is named here without dashes. In a body each delimiter line puts two in front of
// it, and the closing one adds two more behind.
const std::string TYPE = "multipart/form-data; boundary=B0undary";

/// Keeps every part it is handed: its file name and its bytes.
class RecordingHandler : public Poco::Net::PartHandler
{
public:
    struct Part
    {
        std::string fileName;
        std::string content;
    };

    // Reads until the stream ends, which the reader must bring about at the end of the part, not
    // of the body. A part without a file name would be kept with an empty one.
    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override
    {
        std::string disposition;
        Poco::Net::NameValueCollection parameters;
        Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, parameters);
        Part part{parameters.get("filename", ""), std::string()};
        char buffer[5];
        while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0)
        {
            part.content.append(buffer, static_cast<std::size_t>(stream.gcount()));
            // The limit is looked at after each read of up to 5 bytes, so a limit of 10 stops
            // after two full reads with exactly 10 bytes kept.
            if (readOnly >= 0 && static_cast<long>(part.content.size()) >= readOnly)
                break;
        }
        // Stored after the loop, so a part that was cut or only partly read is recorded too, with
        // the bytes that came through.
        parts.push_back(part);
    }

    std::vector<Part> parts;
    // A negative value means no limit.
    long readOnly = -1; ///< stop reading a part after this many bytes
};

// The line break after the content belongs to the next delimiter and not to the file. Callers can
// therefore append another part or the closing boundary directly.
std::string filePart(const std::string& name, const std::string& content)
{
    return "--B0undary\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// The delimiter with its line break, "\r\n--B0undary", takes 12 bytes. The first four sizes are
// smaller than that and 13 is just larger, so it has to be recognised across several refills as
// well as within one.
const std::size_t BLOCKS[] = {1, 2, 3, 7, 13, 64, MultipartBodyReader::DEFAULT_BLOCK};

} // namespace

TEST(MultipartBodyReader, PartsArriveWholeWhateverTheBlockSize)
{
    // Content that looks like a boundary without being one, at the part's edges too.
    const std::string tricky = "\r\n--B0undar\r\n-B0undary--B0undary\r\n--B0undarx\r\n\r\n--";
    // The names and contents list only what the handler should get. The plain field "note" has no
    // file name and is absent from them, as are the preamble and the epilogue. Spaces and tabs
    // after a boundary are accepted, and the closing boundary needs no line break behind it.
    const struct
    {
        const char* what;
        std::string body;
        std::vector<std::string> names;
        std::vector<std::string> contents;
    } cases[] = {
        {"one file", filePart("a.bin", "hello") + "--B0undary--\r\n", {"a.bin"}, {"hello"}},
        {"tricky content", filePart("t.bin", tricky) + "--B0undary--", {"t.bin"}, {tricky}},
        {"empty file", filePart("e.bin", "") + "--B0undary--\r\n", {"e.bin"}, {""}},
        {"preamble, a field, two files, epilogue",
         "preamble text\r\n--B0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfield value\r\n" +
             filePart("x", std::string(1000, 'x')) + filePart("y", "why") + "--B0undary--\r\nepilogue",
         {"x", "y"},
         {std::string(1000, 'x'), "why"}},
        {"transport padding",
         "--B0undary \t\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"p\"\r\n\r\npad\r\n"
         "--B0undary--",
         {"p"},
         {"pad"}},
    };
    for (const auto& c : cases)
    {
        for (std::size_t block : BLOCKS)
        {
            // Reading uses up the stream and fills the handler, so each block size gets new ones.
            std::istringstream body(c.body);
            RecordingHandler handler;
            MultipartBodyReader reader(body, TYPE, block);
            ASSERT_NO_THROW(reader.read(handler)) << c.what << ", block " << block;
            // Stops the test on a wrong count, since the loop below indexes the recorded parts by
            // the expected number.
            ASSERT_EQ(handler.parts.size(), c.names.size()) << c.what << ", block " << block;
            for (std::size_t i = 0; i < c.names.size(); ++i)
            {
                EXPECT_EQ(handler.parts[i].fileName, c.names[i]) << c.what << ", block " << block;
                EXPECT_EQ(handler.parts[i].content, c.contents[i]) << c.what << ", block " << block;
            }
        }
    }
}

TEST(MultipartBodyReader, RefusesWhatIsNoWellFormedBody)
{
    const std::string longHeader = "--B0undary\r\nX-Long: " +
                                   std::string(2 * MultipartBodyReader::MAX_HEADER_BYTES, 'h') + "\r\n\r\nz\r\n";
    std::string manyParts;
    // Runs one past the limit, so the body holds MAX_PARTS + 1 parts that are each valid by
    // themselves.
    for (std::size_t i = 0; i <= MultipartBodyReader::MAX_PARTS; ++i)
        manyParts += filePart("f" + std::to_string(i), "x");
    // The type is given per row because the first three rows are wrong in the content type. A
    // boundary of 71 characters is one more than MIME allows, and the form-urlencoded row does
    // name a boundary, so only its media type can be the reason for refusal.
    const struct
    {
        const char* what;
        std::string type;
        std::string body;
    } cases[] = {
        {"no boundary named", "multipart/form-data", filePart("a", "b") + "--B0undary--"},
        {"not multipart", "application/x-www-form-urlencoded; boundary=B0undary", filePart("a", "b")},
        {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), ""},
        {"no boundary line", TYPE, "just some bytes"},
        {"empty body", TYPE, ""},
        {"preamble without end", TYPE, std::string(MultipartBodyReader::MAX_SKIPPED_BYTES + 100, 'p')},
        {"ends after a boundary", TYPE, "--B0undary"},
        {"garbage after a boundary", TYPE, "--B0undaryX\r\n\r\nz\r\n--B0undary--"},
        {"ends in a header", TYPE, "--B0undary\r\nContent-Disposition: form-data"},
        {"header too long", TYPE, longHeader + "--B0undary--"},
        {"too many parts", TYPE, manyParts + "--B0undary--"},
        {"field too long", TYPE,
         "--B0undary\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" +
             std::string(MultipartBodyReader::MAX_SKIPPED_BYTES + 100, 'v') + "\r\n--B0undary--"},
    };
    for (const auto& c : cases)
    {
        std::istringstream body(c.body);
        RecordingHandler handler;
        // Built outside the expectation below: even with an unusable content type the constructor
        // must not throw, and the error has to come from read().
        MultipartBodyReader reader(body, c.type, 64);
        EXPECT_THROW(reader.read(handler), Poco::Net::MultipartException) << c.what;
    }
}

TEST(MultipartBodyReader, ACutPartIsHandedOnBeforeTheBodyIsRefused)
{
    for (std::size_t block : BLOCKS)
    {
        // Cut in the middle of what could have become the delimiter.
        std::istringstream body(filePart("a.bin", "0123456789").substr(0, filePart("a.bin", "0123456789").size() - 2) +
                                "\r\n--B0und");
        RecordingHandler handler;
        MultipartBodyReader reader(body, TYPE, block);
        // The exception comes after the part was handed over. A handler therefore cannot take the
        // end of its stream as proof of a whole file; only a normal return from read() shows that.
        EXPECT_THROW(reader.read(handler), Poco::Net::MultipartException) << block;
        ASSERT_EQ(handler.parts.size(), 1u) << block;
        // The reader must hold back "\r\n--B0und" while it could still become a delimiter. When
        // the input ends there, those bytes turn out to be content and are delivered with the
        // rest.
        EXPECT_EQ(handler.parts[0].content, "0123456789\r\n--B0und") << block;
    }
}

TEST(MultipartBodyReader, WhatAHandlerLeavesIsPassedOverAndItsErrorsPassThrough)
{
    std::istringstream body(filePart("a", std::string(100, 'a')) + filePart("b", "bee") + "--B0undary--");
    RecordingHandler handler;
    handler.readOnly = 10;
    // With blocks of 16 bytes the 90 bytes the handler leaves unread stretch over several refills,
    // and the reader has to skip them all to find the second part.
    MultipartBodyReader reader(body, TYPE, 16);
    ASSERT_NO_THROW(reader.read(handler));
    ASSERT_EQ(handler.parts.size(), 2u);
    EXPECT_EQ(handler.parts[0].content, std::string(10, 'a'));
    EXPECT_EQ(handler.parts[1].content, "bee");

    class Refusing : public Poco::Net::PartHandler
    {
    public:
        void handlePart(const Poco::Net::MessageHeader&, std::istream&) override
        {
            throw Poco::IOException("refused");
        }
    } refusing;
    std::istringstream again(filePart("a", "x") + "--B0undary--");
    MultipartBodyReader second(again, TYPE);
    EXPECT_THROW(second.read(refusing), Poco::IOException);
}
