/*
 * Drives file downloads and uploads of the connector against a scripted HTTP server, and checks
 * what was sent, what was returned or written to disk, and what was logged. A test that needs a
 * session gets its connector from loggedIn(), then installs a handler for the path it examines.
 * Where such a test captures the log, it starts after the login, so that login lines stay out of
 * its counts. The table-driven tests build a new server and connector for each row, so no row sees
 * the requests or session of another.
 */
#include "net/NobrelConnector.h"
#include "tests/support/TestSettings.h"
#include "tests/net/HttpFixture.h"
#include "tests/net/LogCapture.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>

using Nobrel::NobrelConnector;
using Nobrel::RecordList;
using Nobrel::Test::answer;
using Nobrel::Test::commandXml;
using Nobrel::Test::HttpFixture;
using Nobrel::Test::LogCapture;
using Nobrel::Test::readFile;
using Nobrel::Test::RecordedRequest;
using Nobrel::Test::reply;
using Nobrel::Test::TempDir;
using Nobrel::Test::writeFile;
using Poco::Message;

namespace {

// Gives the same bytes for the same size and seed on each run, so a failure can be repeated. The
// bytes can take any value, zero and line ends included, so a transfer that handled the file as
// text would show up as a difference.
std::string pattern(std::size_t size, unsigned seed = 1)
{
    std::string text(size, '\0');
    unsigned state = seed;
    for (char& c : text)
    {
        // Relies on unsigned overflow, which wraps around by definition.
        state = state * 1103515245u + 12345u;
        // Uses bits 16 to 23, because the low bits of such a generator repeat quickly: the lowest
        // one merely alternates.
        c = static_cast<char>(state >> 16);
    }
    return text;
}

/// A logged-in connector against the fixture (cookie "sid=t").
std::unique_ptr<NobrelConnector> loggedIn(HttpFixture& http)
{
    http.on("/core/getauthenticationinfo", reply("<r><info><profile>alice</profile></info></r>"));
    http.on("/core/loginprofile", [](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        // Later transfers have to send this cookie back; the tests look for it in the Cookie
        // header.
        response.addCookie(Poco::Net::HTTPCookie("sid", "t"));
        answer(response, commandXml("1", ""));
    });
    auto connector = std::make_unique<NobrelConnector>(
        Nobrel::Test::settingsFrom({{"url", http.url()}, {"profile", "alice"}, {"password", "pw"}}), false);
    // EXPECT and not ASSERT, since ASSERT works only in functions that return void. After a failed
    // login the test is marked as failed but still gets its connector.
    EXPECT_TRUE(connector->Authenticate(false));
    return connector;
}

/// Serves content at /core/downloadfile, honouring "bytes=S-" and "bytes=S-E"
/// unless told to ignore ranges.
HttpFixture::Handler serveFile(const std::string& content, bool honourRange = true)
{
    // Captures by copy because the handler outlives this call, and callers may pass a temporary,
    // as in serveFile("abc").
    return [=](const RecordedRequest& request, Poco::Net::HTTPServerResponse& response) {
        const std::string range = request.header("Range");
        // The matches point into range, so that has to be a named string that lives as long as
        // they do.
        std::smatch m;
        // At least one digit is needed before the dash. A header such as "bytes=-499" therefore
        // does not match and gets the whole content with status 200.
        static const std::regex form("bytes=([0-9]+)-([0-9]*)");
        if (honourRange && std::regex_match(range, m, form))
        {
            const std::size_t start = std::stoull(m[1]);
            // An open end means the last byte. With 5000 bytes of content, "bytes=1000-" gives
            // start 1000 and end 4999.
            const std::size_t end = m[2].length() ? std::stoull(m[2]) : content.size() - 1;
            response.set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                              std::to_string(content.size()));
            // Both ends are inclusive, hence the + 1: "bytes=10-19" yields 19 - 10 + 1 = 10 bytes.
            answer(response, content.substr(start, end - start + 1), Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT,
                   "application/octet-stream");
            return;
        }
        answer(response, content, Poco::Net::HTTPResponse::HTTP_OK, "application/octet-stream");
    };
}

struct UploadedPart
{
    Poco::Net::MessageHeader header;
    std::string content;
};

/// The parts of a multipart/form-data request body.
std::vector<UploadedPart> partsOf(const RecordedRequest& request)
{
    // Takes the boundary from the request's own header, so the body can be split only if the
    // client used the boundary it announced.
    const Poco::Net::MediaType type(request.header("Content-Type"));
    std::istringstream body(request.body);
    Poco::Net::MultipartReader reader(body, type.getParameter("boundary"));
    std::vector<UploadedPart> parts;
    while (reader.hasNextPart())
    {
        UploadedPart part;
        reader.nextPart(part.header);
        // The stream belongs to the current part and is gone after the next nextPart() call, so
        // the content is copied out first.
        Poco::StreamCopier::copyToString(reader.stream(), part.content);
        parts.push_back(std::move(part));
    }
    return parts;
}

// ---------------------------------------------------------------------------
// Download

TEST(NobrelConnectorDownloadTest, NotLoggedInSendsNothing)
{
    HttpFixture http;
    TempDir dir;
    LogCapture log;
    NobrelConnector connector(false);
    EXPECT_FALSE(connector.downloadFile("a", "b", dir.file("b"), "sync", -1, -1));
    EXPECT_TRUE(log.has(Message::PRIO_ERROR,
                        "Nobrel::NobrelConnector::downloadFile : Not authenticated. Cannot get download file"));
    EXPECT_TRUE(http.requests().empty());
}

TEST(NobrelConnectorDownloadTest, AWholeDownloadReplacesTheFile)
{
    HttpFixture http;
    auto connector = loggedIn(http);
    const std::string content = pattern(100000); // several 8192-byte blocks
    http.on("/core/downloadfile", serveFile(content));
    TempDir dir;
    const std::string local = dir.file("a b.txt");
    writeFile(local, std::string(200000, 'x')); // longer: must be cut to the new content
    LogCapture log;
    // With -1 for both start and end the whole file is requested, and no Range header may be sent.
    EXPECT_TRUE(connector->downloadFile("sync\\docs\\a b.txt", "a b.txt", local, "sync", -1, -1));
    EXPECT_EQ(readFile(local), content);

    const auto requests = http.requestsTo("/core/downloadfile");
    // ASSERT, because requests[0] would be out of bounds if nothing had been sent.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    // Backslashes are sent as %5C and spaces as %20, not as "+". The comparison also fixes the
    // order of the parameters.
    EXPECT_EQ(requests[0].uri, "/core/downloadfile?filepath=sync%5Cdocs%5Ca%20b.txt&filename=a%20b.txt&app=sync");
    EXPECT_FALSE(requests[0].headers.has("Range"));
    EXPECT_EQ(requests[0].header("Cookie"), "sid=t");
    EXPECT_TRUE(log.has(Message::PRIO_DEBUG, "Nobrel::NobrelConnector::downloadFile : Downloading file [a b.txt] in "
                                             "path [sync\\docs\\a b.txt] to [" + local + "]"));
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Nobrel::NobrelConnector::downloadFile : " + requests[0].uri));
}

TEST(NobrelConnectorDownloadTest, WithoutAppThereIsNoAppParameter)
{
    HttpFixture http;
    auto connector = loggedIn(http);
    http.on("/core/downloadfile", serveFile("abc"));
    TempDir dir;
    EXPECT_TRUE(connector->downloadFile("p/q", "q", dir.file("q"), "", -1, -1));
    // An empty app drops the parameter altogether instead of sending "app=". The forward slash in
    // the path is escaped as well.
    EXPECT_EQ(http.requestsTo("/core/downloadfile").at(0).uri, "/core/downloadfile?filepath=p%2Fq&filename=q");
}

TEST(NobrelConnectorDownloadTest, RangesAndWhereTheBodyLands)
{
    const std::string content = pattern(5000, 7);
    const struct
    {
        const char* name;
        // The first byte wanted, and also the position in the local file where the body is
        // written; -1 leaves it out.
        std::int64_t start;
        // The last byte wanted, inclusive; -1 leaves the range open.
        std::int64_t end;
        // If false, the server answers a range request with status 200 and the whole content.
        bool honourRange;
        // What the local file holds before the call; if empty, no file is created.
        std::string existing;
        std::string range; // empty: no header
        // The local file afterwards. Start 1000 on a file of 3000 bytes keeps the first 1000 and
        // writes 4000 over the rest, giving 5000. If the file is missing, the first 1000 bytes are
        // zeros. If the server ignores the range, all 5000 bytes land behind the first 1000,
        // giving 6000. Without a start the old content is replaced.
        std::string expected;
    } cases[] = {
        {"resume at the end of the partial file", 1000, -1, true, content.substr(0, 1000), "bytes=1000-", content},
        {"resume writes over what stands there", 1000, -1, true, content.substr(0, 1000) + std::string(2000, 'x'),
         "bytes=1000-", content},
        {"a missing file is created for a range", 1000, -1, true, "", "bytes=1000-",
         std::string(1000, '\0') + content.substr(1000)},
        {"start and end", 10, 19, true, std::string(10, 'k'), "bytes=10-19", std::string(10, 'k') + content.substr(10, 10)},
        {"only the end", -1, 499, true, "old", "bytes=-499", content},
        {"a server that ignores Range appends the whole file", 1000, -1, false, content.substr(0, 1000),
         "bytes=1000-", content.substr(0, 1000) + content},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpFixture http;
        auto connector = loggedIn(http);
        http.on("/core/downloadfile", serveFile(content, c.honourRange));
        TempDir dir;
        const std::string local = dir.file("f.bin");
        if (!c.existing.empty())
            writeFile(local, c.existing);
        EXPECT_TRUE(connector->downloadFile("f.bin", "f.bin", local, "sync", c.start, c.end));
        const auto requests = http.requestsTo("/core/downloadfile");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Range"), c.range);
        EXPECT_EQ(readFile(local), c.expected);
    }
}

TEST(NobrelConnectorDownloadTest, FailedDownloads)
{
    const struct
    {
        const char* name;
        Poco::Net::HTTPResponse::HTTPStatus status;
        std::string error;
    } cases[] = {
        {"401", Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "Nobrel::NobrelConnector::downloadFile : Invalid Credentials"},
        {"404", Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Nobrel::NobrelConnector::downloadFile : Bad HTTP Status"},
        {"416", Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE,
         "Nobrel::NobrelConnector::downloadFile : Bad HTTP Status"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpFixture http;
        auto connector = loggedIn(http);
        // Capturing c by reference works because http, and the handler with it, is destroyed
        // before the loop moves to the next row.
        http.on("/core/downloadfile", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            answer(response, "error page", c.status, "text/html");
        });
        TempDir dir;
        writeFile(dir.file("f"), "keep");
        LogCapture log;
        EXPECT_FALSE(connector->downloadFile("f", "f", dir.file("f"), "sync", -1, -1));
        EXPECT_TRUE(log.has(Message::PRIO_ERROR, c.error)) << log.all();
        // Neither cut nor overwritten by the error page: the local file may be touched only once
        // the status is known to be good.
        EXPECT_EQ(readFile(dir.file("f")), "keep");
        EXPECT_TRUE(connector->isLoggedIn()); // a 401 does not change the login state
    }
}

TEST(NobrelConnectorDownloadTest, AFileThatCannotBeCreatedFails)
{
    HttpFixture http;
    auto connector = loggedIn(http);
    http.on("/core/downloadfile", serveFile("abc"));
    TempDir dir;
    // The parent folder does not exist, and the download is expected to fail, not to create it.
    const std::string local = dir.file("missing-folder/f");
    LogCapture log;
    EXPECT_FALSE(connector->downloadFile("f", "f", local, "sync", -1, -1));
    EXPECT_TRUE(log.has(Message::PRIO_ERROR,
                        "Nobrel::NobrelConnector::downloadFile: Unable to create file for writing:  " + local));
    // A start keeps existing content where a whole download cuts it, so opening the file for a
    // resume is checked separately.
    EXPECT_FALSE(connector->downloadFile("f", "f", local, "sync", 5, -1));
}

TEST(NobrelConnectorDownloadTest, ACutConnectionIsNotACompleteDownload)
{
    HttpFixture http;
    auto connector = loggedIn(http);
    const std::string content = pattern(50000, 3);
    http.on("/core/downloadfile", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        // Announces 50000 bytes although only 20000 follow. This length is what lets the client
        // tell a cut connection from a finished body.
        response.setContentLength(static_cast<std::streamsize>(content.size()));
        std::ostream& out = response.send();
        out.write(content.data(), 20000);
        // Without the flush some of the 20000 bytes could still be in the server's buffer when the
        // connection drops, and the size check below would fail.
        out.flush();
        throw Poco::IOException("cut"); // the server drops the connection here
    });
    TempDir dir;
    LogCapture log;
    EXPECT_FALSE(connector->downloadFile("f", "f", dir.file("f"), "sync", -1, -1));
    // What arrived stays for a later resume.
    EXPECT_EQ(readFile(dir.file("f")), content.substr(0, 20000));
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "Nobrel::NobrelConnector::downloadFile : Incomplete download"), 1)
        << log.all();
}

TEST(NobrelConnectorDownloadTest, AnUnreachableServerIsLoggedWithDisplayTextAndMessage)
{
    // Held by pointer so that the server can be stopped in the middle of the test.
    auto http = std::make_unique<HttpFixture>();
    auto connector = loggedIn(*http);
    // The connector still counts as logged in, so the download gets past that check and fails at
    // the connection itself.
    http.reset();
    TempDir dir;
    LogCapture log;
    EXPECT_FALSE(connector->downloadFile("f", "f", dir.file("f"), "sync", -1, -1));
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "Nobrel::NobrelConnector::downloadFile : [Connection refused"), 1);
    // Together with the line before, this checks the form "[display text] with message [message]"
    // without comparing the variable parts in full.
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "] with message ["), 1);
}

// ---------------------------------------------------------------------------
// Upload

TEST(NobrelConnectorUploadTest, NotLoggedInSendsNothing)
{
    TempDir dir;
    // The file exists, so the refusal can only come from the missing login.
    writeFile(dir.file("a"), "x");
    LogCapture log;
    NobrelConnector connector(false);
    EXPECT_FALSE(connector.uploadFile("up", dir.file("a"), "sync", -1));
    EXPECT_TRUE(
        log.has(Message::PRIO_ERROR, "Nobrel::NobrelConnector::uploadFile : Not authenticated. Cannot upload file"));
}

TEST(NobrelConnectorUploadTest, TheWholeFileAndTheTailFromAnOffset)
{
    const std::string content = pattern(5000, 11);
    const struct
    {
        // Number of bytes to skip at the start of the file; -1 sends the whole file, just as 0
        // does.
        std::int64_t offset;
        // The header carries "0" for -1, so the server does not see the marker value.
        std::string offsetHeader;
        // The bytes from the offset to the end: of 5000 bytes, offset 1999 leaves 3001 and offset
        // 4999 leaves exactly one.
        std::string sent;
    } cases[] = {
        {-1, "0", content},
        {1999, "1999", content.substr(1999)},
        {0, "0", content},
        {4999, "4999", content.substr(4999)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.offset);
        HttpFixture http;
        auto connector = loggedIn(http);
        // "Succeeded" in the body is what makes uploadFile return true.
        http.on("/upload", reply("<html>Upload Succeeded</html>"));
        TempDir dir;
        const std::string local = dir.file("report 1.docx");
        writeFile(local, content);
        LogCapture log;
        EXPECT_TRUE(connector->uploadFile("up\\docs", local, "sync", c.offset));

        const auto requests = http.requestsTo("/upload");
        ASSERT_EQ(requests.size(), 1u);
        const RecordedRequest& request = requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.version, "HTTP/1.1");
        EXPECT_EQ(request.uri, "/upload?appname=sync&path=up%5Cdocs&expandzip=0");
        EXPECT_EQ(request.header("Offset"), c.offsetHeader);
        EXPECT_EQ(request.header("Cookie"), "sid=t");
        EXPECT_EQ(request.header("Transfer-Encoding"), "chunked");
        // HTTP does not allow Content-Length next to chunked transfer encoding.
        EXPECT_FALSE(request.headers.has("Content-Length"));
        // Compared by pattern, as the 16 hex digits are not known beforehand and the header may or
        // may not quote the boundary.
        EXPECT_TRUE(std::regex_match(request.header("Content-Type"),
                                     std::regex("multipart/form-data; boundary=\"?MIME_boundary_[0-9A-F]{16}\"?")))
            << request.header("Content-Type");

        const auto parts = partsOf(request);
        ASSERT_EQ(parts.size(), 1u);
        // Only the last component of the local path is sent as the file name, not the folder it
        // lies in.
        EXPECT_EQ(parts[0].header.get("Content-Disposition"), "form-data; name=\"attachment\"; filename=\"report 1.docx\"");
        EXPECT_EQ(parts[0].header.get("Content-Type"), "application/octet-stream");
        EXPECT_EQ(parts[0].content, c.sent);

        EXPECT_TRUE(log.has(Message::PRIO_INFORMATION, "Nobrel::NobrelConnector::uploadFile : Upload file [" + local +
                                                           "] to [up\\docs]"));
        EXPECT_TRUE(log.has(Message::PRIO_DEBUG, "Nobrel::NobrelConnector::uploadFile : Response String : "
                                                 "[<html>Upload Succeeded</html>]"));
        EXPECT_TRUE(log.has(Message::PRIO_INFORMATION,
                            "Nobrel::NobrelConnector::uploadFile : File " + local + " uploaded successfully "));
    }
}

TEST(NobrelConnectorUploadTest, TheAnswerTextDecidesNotTheStatus)
{
    // "Succeeded" or "OK" anywhere in the body means success, with case taken into account. In a
    // failed answer the text between "MESSAGE:" and the next "-->" is logged, blanks included, so
    // the third row gives " disk full ". If no "-->" follows the marker, the whole body is logged
    // instead.
    const struct
    {
        const char* name;
        // A bad status adds an error line but does not decide the result: 500 with "xxOKxx" is
        // still a success, while 401 with "denied" fails and logs two lines.
        Poco::Net::HTTPResponse::HTTPStatus status;
        std::string body;
        bool result;
        // All error lines in the order they are logged. The lists are compared as a whole, so an
        // additional error fails the test too.
        std::vector<std::string> errors;
    } cases[] = {
        {"Succeeded", Poco::Net::HTTPResponse::HTTP_OK, "Succeeded", true, {}},
        {"OK anywhere, even with 500", Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "xxOKxx", true,
         {"Nobrel::NobrelConnector::uploadFile : Bad HTTP Status : 500 : "}},
        {"a message marker", Poco::Net::HTTPResponse::HTTP_OK, "<html><!-- MESSAGE: disk full --></html>", false,
         {"Nobrel::NobrelConnector::uploadFile :  disk full "}},
        {"a marker without end", Poco::Net::HTTPResponse::HTTP_OK, "<!-- MESSAGE: cut", false,
         {"Nobrel::NobrelConnector::uploadFile : <!-- MESSAGE: cut"}},
        {"an end before the marker does not count", Poco::Net::HTTPResponse::HTTP_OK, "--> <!-- MESSAGE: x", false,
         {"Nobrel::NobrelConnector::uploadFile : --> <!-- MESSAGE: x"}},
        {"401", Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "denied", false,
         {"Nobrel::NobrelConnector::uploadFile : Invalid Credentials : 401 : ",
          "Nobrel::NobrelConnector::uploadFile : denied"}},
        {"lowercase ok is no success", Poco::Net::HTTPResponse::HTTP_OK, "ok", false,
         {"Nobrel::NobrelConnector::uploadFile : ok"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpFixture http;
        auto connector = loggedIn(http);
        http.on("/upload", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            answer(response, c.body, c.status, "text/html");
        });
        TempDir dir;
        writeFile(dir.file("a"), "abc");
        LogCapture log;
        EXPECT_EQ(connector->uploadFile("up", dir.file("a"), "sync", -1), c.result);
        std::vector<std::string> errors;
        for (const auto& line : log.lines())
        {
            if (line.priority == Message::PRIO_ERROR)
                errors.push_back(line.text);
        }
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(NobrelConnectorUploadTest, AMissingFileIsACaughtPocoError)
{
    HttpFixture http;
    auto connector = loggedIn(http);
    // The server would report success, so a false result has to come from the missing file.
    http.on("/upload", reply("OK"));
    TempDir dir;
    // Covers both ways to read the file, as a whole and from an offset.
    for (std::int64_t offset : {std::int64_t(-1), std::int64_t(10)})
    {
        LogCapture log;
        EXPECT_FALSE(connector->uploadFile("up", dir.file("gone"), "sync", offset));
        EXPECT_EQ(log.count(Message::PRIO_ERROR, "Nobrel::NobrelConnector::uploadFile : ["), 1);
    }
    // The file has to be opened before the request goes out, so a missing one causes no traffic.
    EXPECT_TRUE(http.requestsTo("/upload").empty());
}

TEST(NobrelConnectorUploadTest, AnOffsetThatCannotBeReachedIsNotCaught)
{
    HttpFixture http;
    auto connector = loggedIn(http);
    TempDir dir;
    writeFile(dir.file("a"), "abc");
    // -7 is neither the -1 for the whole file nor a position in it. A std::runtime_error is not a
    // Poco exception and leaves uploadFile, so callers must check the offset or catch it
    // themselves.
    EXPECT_THROW(connector->uploadFile("up", dir.file("a"), "sync", -7), std::runtime_error);
    EXPECT_TRUE(http.requestsTo("/upload").empty());
}

TEST(NobrelConnectorUploadTest, AHugeAnswerIsReadOnlyInPart)
{
    HttpFixture http;
    auto connector = loggedIn(http);
    // The success word stands behind 3145728 other bytes, past the part that is read, so the
    // upload counts as failed although the server sent "OK". The test does not fix the exact
    // limit, only that it lies below this size.
    const std::string body = std::string(3 * 1024 * 1024, 'x') + "OK";
    http.on("/upload", reply(body));
    TempDir dir;
    writeFile(dir.file("a"), "abc");
    LogCapture log;
    EXPECT_FALSE(connector->uploadFile("up", dir.file("a"), "sync", -1));
}

} // namespace
