/*
 * Checks that repeated failed logins lead to a timed refusal, counted both per source address and
 * per account. The login tests reach a running server from different loopback addresses, with
 * short brake times to keep the real waiting brief, while the last test drives LoginBrake directly
 * with a clock it moves itself. A wrong password and a braked login both give the result "0", so
 * the login tests tell them apart by sending the right password and by reading the log.
 */
#include "server/LoginBrake.h"
#include "tests/integration/ServerTestClient.h"
#include "tests/support/ServerProcess.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;

namespace {

/// The result of a profile login sent from a chosen loopback address (all of
/// 127.0.0.0/8 reaches a server listening on 127.0.0.1).
std::string loginFrom(const ServerProcess& server, const std::string& source, const std::string& profile,
                      const std::string& password)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    // Port 0 lets the system pick a free port. Binding has to precede connect, which would
    // otherwise choose the source address itself.
    socket.impl()->bind(Poco::Net::SocketAddress(source, 0));
    socket.connect(Poco::Net::SocketAddress(server.host(), static_cast<Poco::UInt16>(server.port())));
    Poco::Net::HTTPClientSession session(socket);
    session.setTimeout(Poco::Timespan(20, 0));
    std::string body = "profile=" + ServerTestClient::encode(profile) + "&safemode=0&autologin=0&password=" +
                       ServerTestClient::sha1(password);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/core/loginprofile",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(server.host(), static_cast<Poco::UInt16>(server.port()));
    request.setContentType("application/x-www-form-urlencoded");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::ostringstream answer;
    Poco::StreamCopier::copyStream(session.receiveResponse(response), answer);
    ServerTestClient::Reply reply;
    reply.status = static_cast<int>(response.getStatus());
    reply.body = answer.str();
    return reply.field("command", "result");
}

class ServerLoginBrakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // alice is added first, and the authentication info test expects her name as the main
        // profile.
        server.addAccount("alice", "pw-alice");
        server.addAccount("bob", "pw-bob");
        // Three free failures, then 1 s doubling to at most 2 s.
        server.setExtraArgs({"--login-brake-after", "3", "--login-brake-first", "1", "--login-brake-max", "2"});
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }

    ServerProcess server;
};

TEST_F(ServerLoginBrakeTest, AnAddressThatKeepsFailingIsRefusedEvenTheRightPassword)
{
    // Before: every wrong login was answered at once, and the right password
    // still worked after hundreds of failures.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(loginFrom(server, "127.0.0.1", "alice", "guess"), "0");
    // This success also clears the count: the failures that follow start again at one, so the log
    // below speaks of 4 failed logins and not 7.
    EXPECT_EQ(loginFrom(server, "127.0.0.1", "alice", "pw-alice"), "1") << "free failures must not brake";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(loginFrom(server, "127.0.0.1", "alice", "guess"), "0");
    EXPECT_EQ(loginFrom(server, "127.0.0.1", "alice", "pw-alice"), "0") << "the brake must hold the right password";
    // The administrator learns who, which account, how often and for how long.
    EXPECT_NE(server.logText().find("Login brake: 4 failed logins from 127.0.0.1 (last for account alice); "
                                    "logins from this address refused for 1.0 s"),
              std::string::npos)
        << server.logText();
    // Unknown names count for the address as well.
    EXPECT_EQ(loginFrom(server, "127.0.0.9", "nobody", "guess"), "0");

    // Just over the 1 s brake. The login that follows also shows that the refused right password
    // was not counted, since a fifth failure would have braked for 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(loginFrom(server, "127.0.0.1", "alice", "pw-alice"), "1") << "the brake ends";
}

TEST_F(ServerLoginBrakeTest, GuessesFromManyAddressesBrakeTheAccountButNotItsOwnersKnownAddress)
{
    // Makes this address known to the account, on which the last expectation of this test depends.
    ASSERT_EQ(loginFrom(server, "127.0.0.2", "alice", "pw-alice"), "1"); // the owner, earlier
    // One guess from each of many addresses: no address reaches its own brake.
    for (int i = 10; i < 14; ++i)
        EXPECT_EQ(loginFrom(server, "127.0.0." + std::to_string(i), "alice", "guess"), "0");
    // i ran from 10 to 13, so four failures exceed the account's three free ones while each
    // address has only one.
    EXPECT_NE(server.logText().find("Login brake: 4 failed logins for account alice (last from 127.0.0.13); logins "
                                    "from addresses it never logged in from refused for 1.0 s"),
              std::string::npos)
        << server.logText();

    EXPECT_EQ(loginFrom(server, "127.0.0.20", "alice", "pw-alice"), "0") << "a new address waits out the brake";
    // Sent from the same address as the login before, which shows that the refusal came from
    // alice's account and not from the address.
    EXPECT_EQ(loginFrom(server, "127.0.0.20", "bob", "pw-bob"), "1") << "other accounts are not braked";
    EXPECT_EQ(loginFrom(server, "127.0.0.2", "alice", "pw-alice"), "1") << "the owner's known address gets in";
}

TEST_F(ServerLoginBrakeTest, AuthenticationInfoBeforeLoginNamesOnlyTheMainProfile)
{
    // The client compares this name with its own to pick its login, before it
    // has a session: the main profile's name is all it gets.
    ServerTestClient anonymous(server.host(), server.port(), "hostA");
    auto reply = anonymous.get("/core/getauthenticationinfo");
    EXPECT_EQ(reply.status, 200);
    auto records = reply.records("info");
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records.front()->size(), 1u);
    EXPECT_EQ(reply.field("info", "profile"), "alice");
    EXPECT_EQ(reply.body.find("bob"), std::string::npos);
    EXPECT_FALSE(reply.response.has("Set-Cookie"));
}

TEST(LoginBrakeTest, TheBrakeTimeDoublesWithEachFailureUpToItsCapAndASuccessEndsIt)
{
    using namespace std::chrono_literals;
    using Nobrel::Server::LoginBrake;
    LoginBrake::Clock::time_point now{};
    // Two failures are free, the first brake lasts 1 s and the cap is 5 s. The clock function
    // reads now by reference, so moving that variable forward takes the place of sleeping.
    LoginBrake brake(LoginBrake::Settings{2, 1000ms, 5000ms}, [&] { return now; });
    // The third failure brakes for 1000 ms, the fourth for 2000 and the fifth for 4000; the sixth
    // would double to 8000 and is capped at 5000.
    const std::vector<std::chrono::milliseconds> expected{0ms, 0ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE("failure " + std::to_string(i + 1));
        brake.failed("192.0.2.1", "alice");
        EXPECT_EQ(brake.refusedFor("192.0.2.1", "alice"), expected[i]);
        EXPECT_EQ(brake.refusedFor("192.0.2.1", ""), expected[i]) << "the address alone is braked";
        // Waiting out a brake does not reset the count, otherwise the next failure would be free
        // again.
        now += brake.refusedFor("192.0.2.1", "alice"); // the guesser waits each brake out
    }
    brake.failed("192.0.2.1", "alice");
    // The eighth failure brakes for the capped 5000 ms, and half of that passes here.
    now += 2500ms;
    EXPECT_EQ(brake.refusedFor("192.0.2.1", "alice"), 2500ms);
    brake.succeeded("192.0.2.7", "alice");
    // This address has no failures of its own, so only the account's count could brake it. The
    // guessing address keeps its own count and with it the remaining 2500 ms.
    EXPECT_EQ(brake.refusedFor("192.0.2.8", "alice"), 0ms) << "a success clears the account's count";
    EXPECT_EQ(brake.refusedFor("192.0.2.1", "alice"), 2500ms) << "but not another address's";
}

} // namespace
