// nobrel-server against clients that are slow on purpose: request heads sent a
// byte at a time, bodies that stall, many connections from one address. The
// server must keep answering everybody else, cut what is overdue, and still
// take a slow upload that keeps moving.
#include "tests/integration/ServerTestClient.h"
#include "tests/server/RawHttp.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Nobrel::Test::RawHttp;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;
using Nobrel::Test::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const char* const PARTIAL_HEAD = "GET /core/getauthenticationinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServerSlowClientTest : public ::testing::Test
{
protected:
    void startServer(const std::vector<std::string>& extra)
    {
        server.addAccount("alice", "pw-alice");
        server.setExtraArgs(extra);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }

    /// A whole ordinary request from 127.0.0.1 on a fresh connection: its
    /// status and how long the answer took.
    int normalRequest(double& seconds, milliseconds timeout = milliseconds(10000))
    {
        const auto start = Clock::now();
        RawHttp client;
        if (!client.connect("127.0.0.1", server.port()))
            return -1;
        client.send("GET /core/getauthenticationinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = client.receiveAnswer(timeout);
        seconds = secondsSince(start);
        return RawHttp::statusOf(answer);
    }

    ServerTestClient loggedIn(const std::string& clientId)
    {
        ServerTestClient client(server.host(), server.port(), clientId, "Friendly " + clientId);
        EXPECT_TRUE(client.login("alice", "pw-alice"));
        return client;
    }

    std::string cookieHeader(const ServerTestClient& client) const
    {
        return "Cookie: nobrelsession=" + client.cookie() + "\r\n";
    }

    /// Opens count connections from source that each send the start of a head.
    std::vector<std::unique_ptr<RawHttp>> openSlow(int count, const std::string& source)
    {
        std::vector<std::unique_ptr<RawHttp>> slow;
        for (int i = 0; i < count; ++i)
        {
            auto client = std::make_unique<RawHttp>();
            EXPECT_TRUE(client->connect("127.0.0.1", server.port(), source)) << source << " #" << i;
            client->send(PARTIAL_HEAD);
            slow.push_back(std::move(client));
        }
        return slow;
    }

    /// One more byte of the head on every connection still open; what each
    /// received goes to its answer, and closed ones are closed.
    static void trickle(std::vector<std::unique_ptr<RawHttp>>& slow, std::vector<std::string>& answers,
                        std::vector<double>* closedAt = nullptr, Clock::time_point start = Clock::now())
    {
        answers.resize(slow.size());
        if (closedAt != nullptr)
            closedAt->resize(slow.size(), -1);
        for (std::size_t i = 0; i < slow.size(); ++i)
        {
            RawHttp& client = *slow[i];
            if (!client.isOpen())
                continue;
            bool closed = false;
            answers[i] += client.receiveSome(milliseconds(0), closed);
            if (!closed && !client.send("a"))
                closed = true;
            if (closed)
            {
                if (closedAt != nullptr)
                    (*closedAt)[i] = secondsSince(start);
                client.close();
            }
        }
    }

    ServerProcess server;
};

// 64 connections from 127.0.0.2 send their heads a byte at a time. Only 16
// (the per-address limit) are admitted, the rest are refused at once with 503;
// the 16 wait for their deadline without taking the threads everybody else
// needs, so that a request from 127.0.0.1 is answered within a second.
TEST_F(ServerSlowClientTest, SlowHeadsFromOneAddressDoNotStopOthers)
{
    startServer({});
    auto slow = openSlow(64, "127.0.0.2");
    std::vector<std::string> answers;
    for (int round = 0; round < 4; ++round)
    {
        std::this_thread::sleep_for(milliseconds(250));
        trickle(slow, answers);
    }
    int refused = 0;
    int waiting = 0;
    for (std::size_t i = 0; i < slow.size(); ++i)
    {
        if (RawHttp::statusOf(answers[i]) == 503)
            ++refused;
        else if (slow[i]->isOpen() && answers[i].empty())
            ++waiting;
    }
    EXPECT_EQ(waiting, 16) << "per-address limit";
    EXPECT_EQ(refused, 48) << "the excess is refused with an answer";

    double seconds = 0;
    EXPECT_EQ(normalRequest(seconds), 200);
    EXPECT_LT(seconds, 1.0) << "while 16 slow heads wait";

    // A logged-in client from 127.0.0.1 works too, and the slow ones are still waiting.
    ServerTestClient client = loggedIn("c1");
    const auto start = Clock::now();
    EXPECT_EQ(client.lock().status, 200);
    EXPECT_LT(secondsSince(start), 1.0);
    trickle(slow, answers);
    int stillWaiting = 0;
    for (const auto& c : slow)
        stillWaiting += c->isOpen() ? 1 : 0;
    EXPECT_EQ(stillWaiting, 16);
}

// Trickling does not extend the deadline: the head is due header-timeout
// after the connection was accepted, whatever arrives meanwhile. Slow
// connections from the normal client's own address are cut the same way.
TEST_F(ServerSlowClientTest, SlowHeadsAreCutAtTheDeadlineEvenWhileTheyTrickle)
{
    startServer({"--header-timeout", "2"});
    const auto start = Clock::now();
    auto slow = openSlow(8, "127.0.0.1");
    std::vector<std::string> answers;
    std::vector<double> closedAt;
    while (secondsSince(start) < 6)
    {
        trickle(slow, answers, &closedAt, start);
        bool allClosed = true;
        for (const auto& c : slow)
            allClosed = allClosed && !c->isOpen();
        if (allClosed)
            break;
        std::this_thread::sleep_for(milliseconds(200));
    }
    for (std::size_t i = 0; i < slow.size(); ++i)
    {
        EXPECT_FALSE(slow[i]->isOpen()) << "#" << i << " never cut";
        EXPECT_GE(closedAt[i], 1.8) << "#" << i << " cut before its deadline";
        EXPECT_LE(closedAt[i], 4.0) << "#" << i << " cut late";
        EXPECT_EQ(RawHttp::statusOf(answers[i]), 408) << answers[i];
    }
    double seconds = 0;
    EXPECT_EQ(normalRequest(seconds), 200);
    EXPECT_LT(seconds, 1.0);
    EXPECT_NE(server.logText().find("request head not complete in time"), std::string::npos);
}

// More slow clients than threads, from several addresses (each within its
// limit): every thread is taken, and a normal request waits in the queue. The
// deadline frees the threads, and the normal request (whose head came whole)
// is answered within seconds instead of after POCO's 60 s read time-out.
TEST_F(ServerSlowClientTest, ThePoolRecoversFromSlowClientsOfManyAddresses)
{
    startServer({"--threads", "8", "--max-connections-per-address", "4", "--header-timeout", "2"});
    std::vector<std::unique_ptr<RawHttp>> slow;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (auto& c : openSlow(4, source))
            slow.push_back(std::move(c));
    std::this_thread::sleep_for(milliseconds(300));

    double seconds = 0;
    int status = 0;
    std::thread normal([&] { status = normalRequest(seconds); });
    std::vector<std::string> answers;
    const auto start = Clock::now();
    while (secondsSince(start) < 6)
    {
        trickle(slow, answers);
        std::this_thread::sleep_for(milliseconds(250));
    }
    normal.join();
    EXPECT_EQ(status, 200);
    EXPECT_LT(seconds, 4.0) << "the deadline (2 s) frees the threads";
    int cut = 0;
    for (const auto& c : slow)
        cut += c->isOpen() ? 0 : 1;
    EXPECT_EQ(cut, 16);
}

// A body that stops arriving is dropped after body-stall-timeout: a login
// form, a sync message of a logged-in client, and a chunked upload. A body
// that trickles below 1 KiB per stall time counts as stalled too.
TEST_F(ServerSlowClientTest, AStalledBodyIsDropped)
{
    startServer({"--body-stall-timeout", "2"});
    ServerTestClient client = loggedIn("c1");
    ASSERT_EQ(client.lock().status, 200);

    struct Case
    {
        const char* name;
        std::string head;
        std::string bodyStart;
    };
    const std::vector<Case> cases{
        {"login form",
         "POST /core/loginprofile HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n",
         "profile=al"},
        {"sync message",
         "POST /app/sync/getsyncdelta?name=c1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader(client) +
             "Content-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n",
         std::string(200000, 'x')},
        {"chunked upload",
         "POST /upload?appname=sync&path=" + ServerTestClient::encode(client.uploadPath()) +
             "&expandzip=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader(client) +
             "Offset: 0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nTransfer-Encoding: chunked\r\n\r\n",
         "10000\r\n--XyZ\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"stall.bin\"\r\n\r\n" +
             std::string(1000, 'y')},
    };
    for (const Case& c : cases)
    {
        RawHttp raw;
        ASSERT_TRUE(raw.connect("127.0.0.1", server.port()));
        const auto start = Clock::now();
        raw.send(c.head + c.bodyStart);
        std::string received;
        EXPECT_TRUE(raw.waitForClose(milliseconds(6000), &received)) << c.name << ": not dropped";
        const double seconds = secondsSince(start);
        EXPECT_GE(seconds, 1.8) << c.name << ": dropped before it stalled for long";
        EXPECT_LE(seconds, 4.5) << c.name;
    }

    // One byte every half second is no progress either.
    RawHttp raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port()));
    const auto start = Clock::now();
    raw.send(cases[0].head);
    bool closed = false;
    while (!closed && secondsSince(start) < 8)
    {
        raw.receiveSome(milliseconds(500), closed);
        if (!closed && !raw.send("a"))
            closed = true;
    }
    EXPECT_TRUE(closed) << "a body trickling a byte at a time is cut";
    EXPECT_LE(secondsSince(start), 5.0);

    EXPECT_NE(server.logText().find("request body stalled"), std::string::npos);
    double seconds = 0;
    EXPECT_EQ(normalRequest(seconds), 200);
}

// A slow upload that keeps moving (16 KiB/s, three times as long as the stall
// time-out) is stored whole.
TEST_F(ServerSlowClientTest, ASlowButProgressingUploadIsNotCut)
{
    startServer({"--body-stall-timeout", "2"});
    ServerTestClient client = loggedIn("c1");
    ASSERT_EQ(client.lock().status, 200);

    const std::string content(96 * 1024, 'z');
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"slow.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             content + "\r\n--XyZ--\r\n";
    RawHttp raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port()));
    raw.send("POST /upload?appname=sync&path=" + ServerTestClient::encode(client.uploadPath()) +
             "&expandzip=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieHeader(client) +
             "Offset: 0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nTransfer-Encoding: chunked\r\n\r\n");
    const auto start = Clock::now();
    const std::size_t piece = 4096;
    for (std::size_t at = 0; at < body.size(); at += piece)
    {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        ASSERT_TRUE(raw.send(size + part + "\r\n")) << "cut after " << at << " bytes";
        std::this_thread::sleep_for(milliseconds(250));
    }
    raw.send("0\r\n\r\n");
    const std::string answer = raw.receiveAnswer(milliseconds(10000));
    EXPECT_GE(secondsSince(start), 5.0);
    EXPECT_EQ(RawHttp::statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("Succeeded"), std::string::npos) << answer;
    EXPECT_EQ(client.skipUpload("slow.bin", static_cast<std::int64_t>(content.size()))
                  .field("command", "result"),
              "true");
}

// Over HTTPS the head's deadline covers the TLS handshake: connections that
// send a few bytes of a handshake and then trickle are cut too, and refused
// over the per-address limit (without an answer: a plain one would not be
// TLS), while a real HTTPS client is served at once.
TEST_F(ServerSlowClientTest, SlowTlsHandshakesAreCutAndLimitedToo)
{
    Poco::Net::initializeSSL();
    TempDir certs;
    ASSERT_TRUE(Nobrel::Test::writeTestCertificates(certs.path()));
    startServer({"--cert", certs.file("server.pem"), "--key", certs.file("server.key"), "--header-timeout", "2",
                 "--max-connections-per-address", "4"});
    ASSERT_EQ(server.url().rfind("https://", 0), 0u);

    const auto start = Clock::now();
    std::vector<std::unique_ptr<RawHttp>> slow;
    for (int i = 0; i < 6; ++i)
    {
        auto client = std::make_unique<RawHttp>();
        ASSERT_TRUE(client->connect("127.0.0.1", server.port(), "127.0.0.2"));
        client->send(std::string("\x16\x03\x01\x02\x00", 5)); // the start of a ClientHello record
        slow.push_back(std::move(client));
    }
    std::vector<std::string> answers;
    std::vector<double> closedAt;
    std::this_thread::sleep_for(milliseconds(300));
    trickle(slow, answers, &closedAt, start);
    int refused = 0;
    for (const auto& c : slow)
        refused += c->isOpen() ? 0 : 1;
    EXPECT_EQ(refused, 2) << "over the per-address limit";

    // A real HTTPS request meanwhile.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", certs.file("ca.pem"),
                                                             Poco::Net::Context::VERIFY_RELAXED, 9, false);
    const auto requestStart = Clock::now();
    Poco::Net::HTTPSClientSession session(server.host(), static_cast<Poco::UInt16>(server.port()), context);
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/core/getauthenticationinfo",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_LT(secondsSince(requestStart), 1.0);

    while (secondsSince(start) < 6)
    {
        std::this_thread::sleep_for(milliseconds(200));
        trickle(slow, answers, &closedAt, start);
    }
    for (std::size_t i = 0; i < slow.size(); ++i)
    {
        EXPECT_FALSE(slow[i]->isOpen()) << "#" << i << " never cut";
        EXPECT_LE(closedAt[i], 4.0) << "#" << i;
    }
    Poco::Net::uninitializeSSL();
}

} // namespace
