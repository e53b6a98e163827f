// A server that means harm: redirects the login elsewhere, trickles, never ends
// an answer, nests without end or sends more than a file holds. Each case shows
// the attack and that the connector ends it.
#include "net/LanRedirect.h"
#include "net/NobrelConnector.h"
#include "tests/support/TestSettings.h"
#include "net/NobrelXmlHandler.h"
#include "net/NobrelXmlParser.h"
#include "net/RequestDeadline.h"
#include "tests/net/HttpFixture.h"
#include "tests/net/LogCapture.h"
#include "tests/net/TestPki.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <thread>

using Nobrel::LanRedirect;
using Nobrel::NobrelConnector;
using Nobrel::RecordList;
using Nobrel::RequestDeadline;
using Nobrel::Test::commandXml;
using Nobrel::Test::HttpFixture;
using Nobrel::Test::LogCapture;
using Nobrel::Test::RecordedRequest;
using Nobrel::Test::reply;
using Nobrel::Test::TempDir;
using Nobrel::Test::TestPki;
using Poco::Message;

namespace {

Nobrel::SyncSettings config(const std::string& url)
{
    return Nobrel::Test::settingsFrom({{"url", url}, {"profile", "alice"}, {"password", "secret password"}});
}

void serveLogin(HttpFixture& http)
{
    http.on("/core/getauthenticationinfo", reply("<r><info><profile>alice</profile></info></r>"));
    http.on("/core/loginprofile", reply(commandXml("1", "")));
}

double secondsSince(const Poco::Timestamp& start)
{
    return static_cast<double>(start.elapsed()) / Poco::Timestamp::resolution();
}

/// Writes piece after piece until the client goes or stop is set; count
/// adds up what was written.
HttpFixture::Handler endless(const std::string& head, const std::string& piece, int pauseMs,
                             std::atomic<bool>& stop, std::atomic<long long>* count = nullptr)
{
    return [head, piece, pauseMs, &stop, count](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setChunkedTransferEncoding(true);
        response.setContentType("text/xml");
        std::ostream& out = response.send();
        out << head << std::flush;
        while (!stop && out)
        {
            out << piece << std::flush;
            if (count && out)
                *count += static_cast<long long>(piece.size());
            if (pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    };
}

/// An XML document that opens elements for ever, never closing one.
class EndlessNesting : public std::streambuf
{
protected:
    int_type underflow() override
    {
        static const std::string opening = [] {
            std::string text;
            for (int i = 0; i < 4096; ++i)
                text += "<a>";
            return text;
        }();
        char* begin = const_cast<char*>(opening.data());
        setg(begin, begin, begin + opening.size());
        return traits_type::to_int_type(*begin);
    }
};

const std::size_t kNestingBytes = 8 * 1024 * 1024;

long kilobytesOf(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

class HostileServerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        RequestDeadline::clearLimit();
        stop = true;
    }

    /// A test PKI whose CA this process trusts from now on.
    void trustTestPki()
    {
        pki = std::make_unique<TempDir>();
        std::string error;
        ASSERT_TRUE(TestPki::create(pki->path(), error)) << error;
        Poco::File(TestPki::caFile(pki->path())).copyTo(client.file("clientca.pem"));
        NobrelConnector::setClientKeyPassphrase("");
        ASSERT_TRUE(NobrelConnector::initializeClientSSL(client.path()));
    }

    std::atomic<bool> stop{false};
    std::unique_ptr<TempDir> pki;
    TempDir client;
};

} // namespace

// The LAN address a server names is taken only on the same scheme and on a
// local network.
TEST(LanRedirectTest, OnlySameSchemeAndLocalAddresses)
{
    struct Case
    {
        const char* configured;
        const char* location;
        bool accepted;
    };
    const Case cases[] = {
        {"https://relay.example", "https://192.168.1.20:8443", true},
        {"https://relay.example", "https://10.1.2.3", true},
        {"https://relay.example", "https://172.16.0.9:1", true},
        {"https://relay.example", "https://172.31.255.1", true},
        {"https://relay.example", "https://169.254.10.1", true},
        {"https://relay.example", "https://127.0.0.1:9", true},
        {"https://relay.example", "https://[::1]:9", true},
        {"https://relay.example", "https://[fd12:3456::1]:9", true},
        {"https://relay.example", "https://[fe80::1]:9", true},
        {"https://relay.example", "https://[::ffff:192.168.0.1]:9", true},
        {"http://relay.example", "http://192.168.1.20:8080", true},
        {"HTTPS://relay.example", "https://localhost:8443", true},
        {"https://relay.example", "http://192.168.1.20:8080", false}, // the downgrade
        {"http://relay.example", "https://192.168.1.20", false},
        {"https://relay.example", "https://172.32.0.1", false},
        {"https://relay.example", "https://8.8.8.8", false},
        {"https://relay.example", "https://[2001:db8::1]", false},
        {"https://relay.example", "https://[::ffff:8.8.8.8]", false},
        {"https://relay.example", "https://0.0.0.0", false},
        {"https://relay.example", "https://nas.example:8443", false},
        {"https://relay.example", "//192.168.1.20", false},
        {"https://relay.example", "https://", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.configured) + " -> " + c.location);
        EXPECT_EQ(LanRedirect::refusal(c.configured, c.location).empty(), c.accepted)
            << LanRedirect::refusal(c.configured, c.location);
    }
}

// A trusted HTTPS server redirects to http:// on another port: the login must
// not go there in clear. A listener on that port records what reaches it.
TEST_F(HostileServerTest, ALanRedirectToHttpReceivesNothingOfTheLogin)
{
    ASSERT_NO_FATAL_FAILURE(trustTestPki());

    HttpFixture clear;
    serveLogin(clear);
    HttpFixture otherSecure(TestPki::serverContext(pki->path()));
    serveLogin(otherSecure);

    struct Case
    {
        std::string name;
        std::string location;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"https to http on another port", clear.url() + "/ui/core/index.html", false},
        {"https to a public address", "https://203.0.113.7:9/ui/core/index.html", false},
        {"https to a host name", "https://nas.example:9/ui/core/index.html", false},
        {"https to https on the loopback", otherSecure.url() + "/ui/core/index.html", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpFixture secure(TestPki::serverContext(pki->path()));
        serveLogin(secure);
        secure.on("/", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            response.set("Location", c.location);
            Nobrel::Test::answer(response, "", Poco::Net::HTTPResponse::HTTP_FOUND);
        });
        LogCapture log;
        NobrelConnector connector(config(secure.url()), false);
        EXPECT_TRUE(connector.Authenticate(false));
        EXPECT_EQ(connector.getBaseUrl(), c.followed ? otherSecure.url() : secure.url());
        EXPECT_EQ(log.count(Message::PRIO_ERROR, "Nobrel::NobrelConnector::detectLan : Redirect to "),
                  c.followed ? 0 : 1);
        EXPECT_EQ(secure.requestsTo("/core/loginprofile").size(), c.followed ? 0u : 1u);
    }
    // Nothing at all reached the clear listener, least of all the password's digest.
    EXPECT_TRUE(clear.requests().empty());
    EXPECT_EQ(otherSecure.requestsTo("/core/loginprofile").size(), 1u);
}

// A server that sends a byte now and then (TLS and plain) cannot hold a request
// past its deadline; here the process limit of a run.
TEST_F(HostileServerTest, ATricklingServerIsCutAtTheDeadline)
{
    ASSERT_NO_FATAL_FAILURE(trustTestPki());

    for (bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "https" : "http");
        HttpFixture http(tls ? TestPki::serverContext(pki->path()) : nullptr);
        http.on("/", reply("start page"));
        http.on("/core/getauthenticationinfo", endless("<r><info><profile>", "a", 300, stop));
        LogCapture log;
        NobrelConnector connector(config(http.url()), false);
        const Poco::Timestamp start;
        RequestDeadline::limitAll(start + 2 * Poco::Timestamp::resolution());
        EXPECT_FALSE(connector.Authenticate(false));
        const double took = secondsSince(start);
        EXPECT_GT(took, 1.5);
        EXPECT_LT(took, 4.0); // without the deadline: the connector's 8 s per read, for ever
        EXPECT_EQ(log.count(Message::PRIO_ERROR, "The answer to /core/getauthenticationinfo did not arrive within its "
                                                 "deadline"),
                  1)
            << log.all();
        RequestDeadline::clearLimit();
    }
}

// An answer that never ends is read to its limit and no further.
TEST_F(HostileServerTest, AnEndlessAnswerIsCutAtItsLimit)
{
    HttpFixture http;
    http.on("/", reply("start page"));
    std::atomic<long long> sent{0};
    http.on("/core/getauthenticationinfo",
            endless("<r><info><profile>", std::string(64 * 1024, 'x'), 0, stop, &sent));
    LogCapture log;
    NobrelConnector connector(config(http.url()), false);
    const Poco::Timestamp start;
    EXPECT_FALSE(connector.Authenticate(false));
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "is larger than 65536 bytes; not read further"), 1) << log.all();
    stop = true;
    // What the server got out is what the client read plus the connection's buffers.
    EXPECT_LT(sent.load(), 64LL * 1024 * 1024);

    // The same for a stream handed to the parser, with its default limit.
    std::string text(3 * 1024 * 1024, ' ');
    text.insert(0, "<r>");
    std::istringstream large(text);
    EXPECT_TRUE(Nobrel::NobrelXmlParser::parseNobrelXML("r", large).empty());
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "is larger than 1048576 bytes"), 1);
}

// Elements opened without end: the parser stops at the nesting limit, long
// before memory grows. The size limit is set far above what the guard needs
// (8 MiB of nesting took some 160 MiB without it), so the depth guard alone
// is shown.
TEST_F(HostileServerTest, DeepNestingFailsCleanlyInLittleMemory)
{
    // Reset the peak so that it measures this parse alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = kilobytesOf("VmRSS");
    EndlessNesting nesting;
    std::istream input(&nesting);
    Nobrel::NobrelXmlHandler handler("lock");
    EXPECT_THROW(Nobrel::NobrelXmlParser::parse(handler, input, kNestingBytes), Poco::Exception);
    const long peak = kilobytesOf("VmHWM");
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 32 * 1024) << "peak " << peak << " kB, before " << before << " kB";
    EXPECT_TRUE(handler.getRecords().empty());

    EndlessNesting again;
    std::istream second(&again);
    LogCapture log;
    EXPECT_TRUE(Nobrel::NobrelXmlParser::parseNobrelXML("lock", second, kNestingBytes).empty());
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "nested deeper than 32 levels"), 1) << log.all();
}

// A download stops at the record's size; a server that sends more fails it.
TEST_F(HostileServerTest, ADownloadNeverGrowsPastTheRecordsSize)
{
    HttpFixture http;
    serveLogin(http);
    http.on("/", reply("start page"));
    NobrelConnector connector(config(http.url()), false);
    ASSERT_TRUE(connector.Authenticate(false));
    TempDir dir;

    struct Case
    {
        std::string name;
        bool chunked;
        std::size_t sent;
        std::int64_t rangeStart;
        bool ok;
        std::uintmax_t size;
    };
    const std::vector<Case> cases = {
        {"announced larger", false, 1500, -1, false, 1000},
        {"chunked, larger", true, 1500, -1, false, 1000},
        {"exactly the size", false, 1000, -1, true, 1000},
        {"chunked, exactly the size", true, 1000, -1, true, 1000},
        {"shorter (left to the caller)", false, 400, -1, true, 400},
        {"a resumed tail too long", false, 900, 400, false, 1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        http.on("/core/downloadfile", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            if (c.chunked)
                response.setChunkedTransferEncoding(true);
            else
                response.setContentLength(static_cast<std::streamsize>(c.sent));
            response.send() << std::string(c.sent, 'd');
        });
        const std::string local = dir.file(c.name);
        if (c.rangeStart > 0)
            Nobrel::Test::writeFile(local, std::string(static_cast<std::size_t>(c.rangeStart), 'p'));
        LogCapture log;
        EXPECT_EQ(connector.downloadFile("f", "f", local, "sync", c.rangeStart, -1, 1000), c.ok);
        EXPECT_EQ(std::filesystem::file_size(local), c.size);
        EXPECT_EQ(log.count(Message::PRIO_ERROR, "bytes expected for " + local + "; cut there"), c.ok ? 0 : 1);
    }
}
