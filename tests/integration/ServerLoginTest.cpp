/*
 * Starts a real server for each test and checks over HTTP how logins, sessions, the root page and
 * the log behave. startServer has to come first in a test, since nothing answers before it;
 * client() then gives clients aimed at that server. A login is answered with status 200 even when
 * it is refused, so the tests judge it by the result field, by the session cookie and by whether a
 * protected request works afterwards.
 */
#include "tests/integration/ServerTestClient.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <thread>

using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;

namespace {

class ServerLoginTest : public ::testing::Test
{
protected:
    // The accounts go in before the start, and alice goes first because the first account is the
    // one named as main profile. A failed ASSERT_TRUE leaves only this helper: the test body still
    // runs on, with the failure recorded.
    void startServer(const std::vector<std::string>& extra = {})
    {
        ServerProcess::Account alice;
        alice.name = "alice";
        alice.password = "correct horse";
        alice.secretQuestion = "First pet?";
        alice.secretAnswer = "Rex";
        server.addAccount(alice);
        // Blank and ampersand have a meaning of their own in URL-encoded text, which makes this
        // password a harder case than plain letters.
        server.addAccount("bob", "b0b & co");
        server.setExtraArgs(extra);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }

    // Each call gives a separate client under the same id, hostA. A test that needs one session
    // over several requests has to keep the client in a variable.
    ServerTestClient client() { return ServerTestClient(server.host(), server.port(), "hostA", "Host A"); }

    ServerProcess server;
};

TEST_F(ServerLoginTest, AuthenticationInfoNamesTheFirstAccountAsMainProfile)
{
    startServer();
    auto reply = client().get("/core/getauthenticationinfo");
    EXPECT_EQ(reply.status, 200);
    auto records = reply.records("info");
    // Has to be an ASSERT, because the next line reads records[0].
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Nobrel::recordValue(records[0], "profile"), "alice");
}

TEST_F(ServerLoginTest, LoginsOfEachKind)
{
    // From the loopback address the secret question is not asked.
    startServer();
    struct Case
    {
        const char* what;
        bool guest;
        const char* profile;
        const char* password;
        const char* result;
    };
    // Result 1 is a login and 0 a refusal. Letter case counts in profile names, so Alice fails
    // with alice's password, and a guest login takes only the named account's own password: bob
    // with alice's gets 0.
    const Case cases[] = {
        {"profile login", false, "alice", "correct horse", "1"},
        {"wrong password", false, "alice", "wrong", "0"},
        {"profile name in another letter case", false, "Alice", "correct horse", "0"},
        {"unknown profile", false, "mallory", "correct horse", "0"},
        {"guest login with a blank and ampersand", true, "bob", "b0b & co", "1"},
        {"guest with a wrong password", true, "bob", "b0b", "0"},
        {"guest with another account's password", true, "bob", "correct horse", "0"},
    };
    for (const auto& c : cases)
    {
        // A new client for each row keeps the session of an earlier successful row from letting
        // the status request of a refused row through.
        auto cl = client();
        auto reply = c.guest ? cl.loginGuest(c.profile, c.password) : cl.loginProfile(c.profile, c.password);
        EXPECT_EQ(reply.status, 200) << c.what;
        auto records = reply.records("command");
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(Nobrel::recordValue(records[0], "result"), c.result) << c.what;
        bool loggedIn = std::string(c.result) == "1";
        EXPECT_EQ(reply.response.has("Set-Cookie"), loggedIn) << c.what;
        // The session works exactly when the login did.
        EXPECT_EQ(cl.get("/core/getsystemstatus").status, loggedIn ? 200 : 401) << c.what;
    }
}

TEST_F(ServerLoginTest, SecretQuestionIsAskedWhenConfiguredAlways)
{
    startServer({"--always-ask-secret"});
    auto cl = client();
    auto reply = cl.loginProfile("alice", "correct horse");
    // Result 2 lies between refusal and login: the password was right, but the answer to the
    // question in message is still owed. Until it comes there is no cookie, and the status request
    // stays at 401.
    EXPECT_EQ(reply.field("command", "result"), "2");
    EXPECT_EQ(reply.field("command", "message"), "First pet?");
    EXPECT_FALSE(reply.response.has("Set-Cookie"));
    EXPECT_EQ(cl.get("/core/getsystemstatus").status, 401);

    // The follow-up names no profile; the question with password and answer finds it.
    auto second = cl.post("/core/authenticateprofile", "secretqn=" + ServerTestClient::encode("First pet?") +
                                                           "&secretans=" + ServerTestClient::sha1("Rex") +
                                                           "&password=" + ServerTestClient::sha1("correct horse"));
    EXPECT_EQ(second.field("command", "result"), "1");
    EXPECT_TRUE(second.response.has("Set-Cookie"));

    // This request and the next each get one part wrong, first the answer and then the password,
    // so neither is enough without the other. The result field is what counts here, since this
    // client has already logged in above.
    auto wrongAnswer = cl.post("/core/authenticateprofile",
                               "secretqn=" + ServerTestClient::encode("First pet?") + "&secretans=" +
                                   ServerTestClient::sha1("Max") + "&password=" + ServerTestClient::sha1("correct horse"));
    EXPECT_EQ(wrongAnswer.field("command", "result"), "0");
    auto wrongPassword = cl.post("/core/authenticateprofile",
                                 "secretqn=" + ServerTestClient::encode("First pet?") + "&secretans=" +
                                     ServerTestClient::sha1("Rex") + "&password=" + ServerTestClient::sha1("nope"));
    EXPECT_EQ(wrongPassword.field("command", "result"), "0");

    // A wrong password is refused before the question is revealed.
    EXPECT_EQ(client().loginProfile("alice", "nope").field("command", "result"), "0");

    // The whole sequence as the client runs it.
    auto full = client();
    EXPECT_TRUE(full.login("alice", "correct horse", "Rex"));
    EXPECT_EQ(full.get("/core/getsystemstatus").status, 200);
}

TEST_F(ServerLoginTest, RequestsWithoutAValidSessionAreRefused)
{
    startServer();
    auto cl = client();
    // Each path is tried without a cookie and then with one that no login handed out; both have to
    // end in 401.
    for (const char* uri : {"/app/sync/lock?name=h", "/core/getsystemstatus", "/core/getpluginlaunchlist",
                            "/core/downloadfile?filepath=files/x", "/app/sync/skipupload?name=h&fullpath=x&size=1"})
    {
        EXPECT_EQ(cl.get(uri).status, 401) << uri;
        cl.setCookie("00000000000000000000000000000000");
        EXPECT_EQ(cl.get(uri).status, 401) << uri;
        // Drops the made-up cookie, so that the next path's first request goes out without one
        // again.
        cl.forgetSession();
    }
}

TEST_F(ServerLoginTest, SessionsExpireWhenIdle)
{
    // The expiry is in seconds. The first status request has to follow the login within 0.3 s, or
    // it would be refused as well.
    startServer({"--session-expiry", "0.3"});
    auto cl = client();
    ASSERT_TRUE(cl.login("alice", "correct horse"));
    EXPECT_EQ(cl.get("/core/getsystemstatus").status, 200);
    // No request may be made during this pause, since the session has to stay idle. 500 ms against
    // an expiry of 300 ms leaves a margin for timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(cl.get("/core/getsystemstatus").status, 401);
}

TEST_F(ServerLoginTest, RootRedirectsToTheLanAddressWhenOneIsConfigured)
{
    startServer({"--lan-url", "http://192.168.1.20:8080"});
    // The client hands back the redirect itself instead of following it, so status and Location
    // can be checked. The target is the configured address with the page path added.
    auto reply = client().get("/");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.response.get("Location", ""), "http://192.168.1.20:8080/ui/core/index.html");
}

TEST_F(ServerLoginTest, RootAnswersPlainlyWithoutLanAddress)
{
    startServer();
    auto reply = client().get("/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.response.has("Location"));
}

TEST_F(ServerLoginTest, PasswordsNeverReachTheLog)
{
    startServer();
    client().loginProfile("alice", "correct horse");
    client().loginProfile("alice", "wrong");
    client().loginGuest("bob", "b0b & co");
    std::string log = server.logText();
    // Shows that the logins did reach the log; with an empty log the searches below would pass
    // without proving anything.
    EXPECT_NE(log.find("loginprofile"), std::string::npos);
    // The SHA-1 forms are searched for too, because authenticateprofile takes the password in that
    // form, so the hash has to stay out of the log like the password itself.
    for (const std::string& secret : {std::string("correct horse"), ServerTestClient::sha1("correct horse"),
                                      std::string("b0b & co"), ServerTestClient::sha1("wrong")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

} // namespace
