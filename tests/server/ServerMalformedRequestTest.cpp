// Every malformed request gets an answer: 400 (501 for a transfer coding the
// server does not implement, 411 where a length is needed), never a 500 and
// never a connection closed without a word.
#include "tests/integration/ServerTestClient.h"
#include "tests/server/RawHttp.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using Nobrel::Test::RawHttp;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;
using std::chrono::milliseconds;

namespace {

// Each test gets its own fixture, and with it its own server process and a logged-in client that
// holds the sync lock. The tests write raw bytes, since an HTTP library would not send requests
// this broken; the client supplies the session cookie and shows that normal service goes on.
class ServerMalformedRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.addAccount("alice", "pw-alice");
        std::string error;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(server.start(&error)) << error;
        client = std::make_unique<ServerTestClient>(server.host(), server.port(), "c1", "Friendly c1");
        ASSERT_TRUE(client->login("alice", "pw-alice"));
        ASSERT_EQ(client->lock().status, 200);
    }

    /// Sends the bytes on a fresh connection and returns the whole answer.
    std::string exchange(const std::string& bytes, bool closeSending = false)
    {
        // A new connection for each exchange keeps unread bytes or a close by the server from
        // affecting the next case.
        RawHttp raw;
        // EXPECT and not ASSERT, because the ASSERT macros work only in functions that return
        // void.
        EXPECT_TRUE(raw.connect("127.0.0.1", server.port()));
        raw.send(bytes);
        // Ends the sending direction only, so the answer can still be received. Without it the
        // server could not tell a body cut short from one that is merely slow.
        if (closeSending)
            raw.shutdownSend();
        // Eight seconds is less than the ten-second defaults for the head and stall time-outs, so
        // an answer that comes only after one of those is too late.
        return raw.receiveAnswer(milliseconds(8000));
    }

    std::string cookie() const { return "Cookie: nobrelsession=" + client->cookie() + "\r\n"; }

    static std::string form(const std::string& path, const std::string& body)
    {
        // The length is taken from the body itself, so the framing is right and only the content
        // of the form can be the reason for a refusal.
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Declared before the client, so it is destroyed after it: members go in reverse order.
    ServerProcess server;
    // A pointer, because the port is known only once the server has started.
    std::unique_ptr<ServerTestClient> client;
};

struct Case
{
    std::string name;
    std::string bytes;
    int status;
    /// The client closes its sending side after the bytes (a body cut short).
    bool closeSending = false;
};

TEST_F(ServerMalformedRequestTest, EveryMalformedRequestIsAnswered400)
{
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string get = "GET /core/getauthenticationinfo";
    // Fields f0 to f64, which is 65 of them; the ampersand is left out before the first so that no
    // empty field is added.
    std::string manyQueryFields;
    for (int i = 0; i < 65; ++i)
        manyQueryFields += (i ? "&f" : "f") + std::to_string(i) + "=1";
    std::string manyFormFields;
    for (int i = 0; i < 40; ++i)
        manyFormFields += (i ? "&f" : "f") + std::to_string(i) + "=1";
    std::string manyHeaders;
    for (int i = 0; i < 120; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": 1\r\n";
    // An authenticated request that lacks only its framing fields and the blank line ending the
    // head. Each case adds these, so a refusal comes from what it adds and not from a missing
    // session.
    const std::string delta = "POST /app/sync/getsyncdelta?name=c1 HTTP/1.1\r\n" + host + cookie();

    // Chunk sizes are hexadecimal: "10" announces 16 bytes of which five arrive, and "2" ends
    // after "he", where a line end is due but "ll" follows. In the C++ literals a \x escape takes
    // in every hexadecimal digit after it, so the character behind \x7f or \x01 must not be one.
    // Only the two cases whose body is cut short close the sending side; the others must be
    // answered while the connection is still open.
    const std::vector<Case> cases{
        // The request target.
        {"bad escape in the query", get + "?name=%zz HTTP/1.1\r\n" + host + "\r\n", 400},
        {"escape cut short in the query", get + "?name=%4 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"percent sign at the end of the query", get + "?name=% HTTP/1.1\r\n" + host + "\r\n", 400},
        {"bad escape in the path", "GET /core/get%zzauthenticationinfo HTTP/1.1\r\n" + host + "\r\n", 400},
        {"bad escape in a sync query", "GET /app/sync/lock?name=c%1&friendly=x HTTP/1.1\r\n" + host + cookie() + "\r\n",
         400},
        {"too many query fields", get + "?" + manyQueryFields + " HTTP/1.1\r\n" + host + "\r\n", 400},
        {"control character in the target", get + "?a=\x7f HTTP/1.1\r\n" + host + "\r\n", 400},
        // Forms.
        {"bad escape in a login form", form("/core/loginprofile", "profile=alice&password=%g1"), 400},
        {"escape cut short in a login form", form("/core/loginguest", "userid=alice&password=ab%"), 400},
        {"too many form fields", form("/core/loginprofile", manyFormFields), 400},
        // The request line and the header fields.
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"request line without a version", "GET /core/getauthenticationinfo\r\n" + host + "\r\n", 400},
        {"unknown HTTP version", get + " HTTP/9.9\r\n" + host + "\r\n", 400},
        {"not HTTP at all", get + " HTXP/1.1\r\n" + host + "\r\n", 400},
        {"no Host in HTTP/1.1", get + " HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", get + " HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"blank inside a field name", get + " HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n", 400},
        {"control character in a field", get + " HTTP/1.1\r\n" + host + "X-A: a\x01z\r\n\r\n", 400},
        {"field value too long", get + " HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n",
         400},
        {"too many fields", get + " HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 400},
        // Where the body ends.
        {"Content-Length not a number", delta + "Content-Length: abc\r\n\r\n", 400},
        {"Content-Length negative", delta + "Content-Length: -5\r\n\r\nhello", 400},
        {"Content-Length with a sign", delta + "Content-Length: +5\r\n\r\nhello", 400},
        {"Content-Length overflowing", delta + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
        {"Content-Length just past 64 bits", delta + "Content-Length: 9223372036854775808\r\n\r\n", 400},
        {"Content-Length hexadecimal", delta + "Content-Length: 0x10\r\n\r\n", 400},
        {"Content-Length as a list", delta + "Content-Length: 5, 5\r\n\r\nhello", 400},
        {"two Content-Length fields", delta + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
        {"Content-Length with chunks", delta + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"chunked twice", delta + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {"malformed chunk size", delta + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
        {"chunk longer than its size", delta + "Transfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", 400},
        {"body shorter than its Content-Length", delta + "Content-Length: 100\r\n\r\nonly this", 400, true},
        {"chunked body cut short", delta + "Transfer-Encoding: chunked\r\n\r\n10\r\nhello", 400, true},
        {"a sync message that is no message", delta + "Content-Length: 5\r\n\r\nhello", 400},
        {"transfer coding not implemented", delta + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"login form without a length", "POST /core/loginprofile HTTP/1.1\r\n" + host +
                                            "Content-Type: application/x-www-form-urlencoded\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n5\r\na=b&c\r\n0\r\n\r\n",
         411},
    };
    for (const Case& c : cases)
    {
        // The cases run one after the other against the same server, so damage done by one would
        // show in those after it or in the lock request at the end.
        const std::string answer = exchange(c.bytes, c.closeSending);
        EXPECT_EQ(RawHttp::statusOf(answer), c.status) << c.name << ": " << answer.substr(0, 200);
    }
    // And the server still serves.
    EXPECT_EQ(client->lock().status, 200);
    // A 400 on the wire could still have been handled as an internal error, which only the log
    // would tell.
    EXPECT_EQ(server.logText().find("Error serving"), std::string::npos) << "a malformed request was taken for a server error";
}

// A malformed request that the server answers does not poison the connection
// for the requests after it, and a short body nobody read is skipped.
TEST_F(ServerMalformedRequestTest, TheConnectionGoesOnAfterARequestAnsweredWithoutItsBody)
{
    // All three requests use this one connection, and each answer is read before the next request
    // goes out, so that answers and requests stay paired.
    RawHttp raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port()));
    // getauthenticationinfo does not read a body; the 10 bytes are skipped.
    raw.send("POST /core/getauthenticationinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789");
    // If the ten digits were left unread, they would stand in front of the next request line.
    EXPECT_EQ(RawHttp::statusOf(raw.receiveAnswer(milliseconds(5000))), 200);
    // Only the query is malformed here. The head is complete and announces no body, so the server
    // knows where the next request begins and can keep the connection.
    raw.send("GET /core/getauthenticationinfo?x=%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(RawHttp::statusOf(raw.receiveAnswer(milliseconds(5000))), 400);
    raw.send("GET /core/getauthenticationinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = raw.receiveAnswer(milliseconds(5000));
    EXPECT_EQ(RawHttp::statusOf(answer), 200) << answer;
    // The account name shows that this is the real content and not just a status of 200.
    EXPECT_NE(answer.find("alice"), std::string::npos);
}

// A body above --max-body-size is refused with 413 before it is read.
TEST_F(ServerMalformedRequestTest, ABodyAboveTheLimitGets413)
{
    RawHttp raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port()));
    // 104857601 is 100 * 1024 * 1024 + 1, one byte above the default limit. No byte of the body is
    // sent, so the refusal has to come from the announced length alone.
    raw.send("POST /app/sync/getsyncdelta?name=c1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie() +
             "Content-Length: 104857601\r\n\r\n");
    EXPECT_EQ(RawHttp::statusOf(raw.receiveAnswer(milliseconds(5000))), 413);
}

} // namespace
