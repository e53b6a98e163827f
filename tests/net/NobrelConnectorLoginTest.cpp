/*
 * Checks how NobrelConnector logs in, against HTTP handlers that run inside the test process. A
 * test registers canned answers by path, builds a connector from a field map, calls Authenticate
 * and compares the recorded requests, the log and the connector's state. A complete attempt asks
 * "/" for a LAN redirect, reads the main profile from getauthenticationinfo, then posts
 * loginprofile or loginguest, and authenticateprofile when a question comes back. Authenticate's
 * result, isLoggedIn and hasLoginFailed are checked separately because they can disagree after a
 * failed attempt.
 */
#include "net/NobrelConnector.h"
#include "tests/support/TestSettings.h"
#include "tests/net/HttpFixture.h"
#include "tests/net/LogCapture.h"
#include "tests/support/TempDir.h"

#include <Poco/Message.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <gtest/gtest.h>

#include <atomic>

using Nobrel::NobrelConnector;
using Nobrel::RecordList;
using Nobrel::SyncSettings;
using Nobrel::Test::answer;
using Nobrel::Test::commandXml;
using Nobrel::Test::HttpFixture;
using Nobrel::Test::LogCapture;
using Nobrel::Test::RecordedRequest;
using Nobrel::Test::reply;
using Poco::Message;

namespace {

// SHA-1 of zero bytes. A login without a configured password is expected to carry this digest
// rather than an empty field.
const std::string kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

SyncSettings config(std::map<std::string, std::string> fields)
{
    return Nobrel::Test::settingsFrom(fields);
}

std::string infoXml(std::string profile)
{
    // The search resumes at at + 1 to step over the ampersand that starts the inserted entity;
    // from at it would match again without end. "al ice&co" becomes "al ice&amp;co". Other XML
    // special characters are not escaped, so a profile containing "<" would give broken XML.
    for (std::size_t at = profile.find('&'); at != std::string::npos; at = profile.find('&', at + 1))
        profile.replace(at, 1, "&amp;");
    return "<response><info><profile>" + profile + "</profile></info></response>";
}

/// Answers with body and sets the cookies.
HttpFixture::Handler replyWithCookies(const std::string& body, std::vector<std::pair<std::string, std::string>> cookies)
{
    // The handler runs long after this function has returned, so body and cookies are captured by
    // copy.
    return [=](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        for (const auto& [name, value] : cookies)
            response.addCookie(Poco::Net::HTTPCookie(name, value));
        // Cookies travel as response headers, so they are added before answer is given the body.
        answer(response, body);
    };
}

/// A server whose main profile is "alice" and which accepts any profile login.
struct LoginServer
{
    HttpFixture http;
    LoginServer()
    {
        http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
        http.on("/core/loginprofile", replyWithCookies(commandXml("1", "welcome"), {{"sid", "s1"}, {"user", "alice"}}));
    }
};

// ---------------------------------------------------------------------------
// Construction and the state before a login

TEST(NobrelConnectorLoginTest, ANewConnectorIsNotLoggedInAndAddsNoCookies)
{
    NobrelConnector connector(config({{"url", "http://127.0.0.1:1"}}), false);
    EXPECT_FALSE(connector.isLoggedIn());
    EXPECT_FALSE(connector.hasLoginFailed());
    EXPECT_EQ(connector.getBaseUrl(), "http://127.0.0.1:1");
    Poco::Net::HTTPRequest request;
    // The return value reports the login state, not whether a header was written: after a login
    // that set no cookies it is true although the request still has no Cookie header.
    EXPECT_FALSE(connector.addSessionCookies(request));
    EXPECT_FALSE(request.has("Cookie"));
}

TEST(NobrelConnectorLoginTest, AnEmptyConfigurationSendsNothing)
{
    // The capture has to exist before Authenticate runs, since it holds nothing that was logged
    // earlier.
    LogCapture log;
    NobrelConnector connector(false);
    EXPECT_FALSE(connector.Authenticate(false));
    EXPECT_TRUE(log.has(Message::PRIO_ERROR, "No configuration data loaded. Authentication cannot be performed"));
    EXPECT_EQ(connector.getBaseUrl(), "");
}

TEST(NobrelConnectorLoginTest, TheDestructorLogsAtTrace)
{
    // The capture outlives the inner block, so the line logged by the connector's destructor still
    // reaches it.
    LogCapture log;
    {
        NobrelConnector connector(true);
    }
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Nobrel::NobrelConnector::~NobrelConnector"));
}

// The two inputs pin the digest format that the login bodies below rely on: hexadecimal, lower
// case, 40 characters, with the empty string hashed like other input.
TEST(NobrelConnectorLoginTest, Sha1HexIsFortyLowercaseDigits)
{
    EXPECT_EQ(NobrelConnector::sha1Hex(""), kEmptySha1);
    EXPECT_EQ(NobrelConnector::sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// ---------------------------------------------------------------------------
// LAN detection

TEST(NobrelConnectorLoginTest, LanDetectionTakesTheRedirectedAddress)
{
    // Supplies a real address for the Location values. It gets no handlers, because detectLan is
    // checked here through the resulting base URL and the relay's requests.
    HttpFixture lan;
    // The base URL is the part of Location before the first "/ui/core/index.html". A value without
    // that marker is taken whole, and one that starts with it leaves an empty address, which
    // counts as no redirect. Status 302 is needed as well: a 200 with a perfectly good Location
    // changes nothing.
    const struct
    {
        const char* name;
        int status;
        bool withLocation;
        std::string location;
        bool lanExpected;
        std::string baseUrl; // when lanExpected
    } cases[] = {
        {"redirect to the start page", 302, true, lan.url() + "/ui/core/index.html", true, lan.url()},
        {"redirect elsewhere keeps the whole value", 302, true, lan.url() + "/other", true, lan.url() + "/other"},
        {"only the first marker counts", 302, true, lan.url() + "/ui/core/index.html/ui/core/index.html", true,
         lan.url()},
        {"302 without Location", 302, false, "", false, ""},
        {"302 with an empty Location", 302, true, "", false, ""},
        {"Location starting with the marker", 302, true, "/ui/core/index.html", false, ""},
        {"200 with a Location", 200, true, lan.url() + "/ui/core/index.html", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new relay for each row starts with an empty request list, which the check for exactly
        // one request depends on.
        HttpFixture relay;
        relay.on("/", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            // A missing header and an empty one are separate rows. Both leave the base URL alone,
            // but they differ in what is logged.
            if (c.withLocation)
                response.set("Location", c.location);
            answer(response, "moved", static_cast<Poco::Net::HTTPResponse::HTTPStatus>(c.status), "text/html");
        });
        NobrelConnector connector(config({{"url", relay.url()}}), false);
        LogCapture log;
        connector.detectLan();
        // When no LAN address is found, the connector stays with the configured URL instead of
        // ending up with an empty one.
        EXPECT_EQ(connector.getBaseUrl(), c.lanExpected ? c.baseUrl : relay.url());
        const auto requests = relay.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].uri, "/");
        EXPECT_EQ(requests[0].version, "HTTP/1.1");
        EXPECT_FALSE(requests[0].headers.has("Cookie"));
        // Two trace lines are due whenever a 302 carries a Location header, even when its value is
        // empty or turns out to be unusable. The rows without the header or with status 200 log
        // none.
        EXPECT_EQ(log.count(Message::PRIO_TRACE, "Nobrel::NobrelConnector::detectLan : Redirect Location "),
                  c.status == 302 && c.withLocation ? 2 : 0);
    }
}

TEST(NobrelConnectorLoginTest, ALoginAfterARedirectGoesToTheLanAddress)
{
    // Both servers are local, but only lan answers the login paths at first, so a successful login
    // shows that the connector followed the redirect.
    LoginServer lan;
    HttpFixture relay;
    relay.on("/", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        response.set("Location", lan.http.url() + "/ui/core/index.html");
        answer(response, "", Poco::Net::HTTPResponse::HTTP_FOUND, "text/html");
    });
    NobrelConnector connector(config({{"url", relay.url()}, {"profile", "alice"}, {"password", "pw"}}), false);
    EXPECT_TRUE(connector.Authenticate(false));
    EXPECT_EQ(connector.getBaseUrl(), lan.http.url());
    // The relay saw just the probe of "/". The two requests that follow went to the LAN address.
    EXPECT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(lan.http.requestsTo("/core/getauthenticationinfo").size(), 1u);
    EXPECT_EQ(lan.http.requestsTo("/core/loginprofile").size(), 1u);

    // The next attempt asks the configured URL again; without a redirect the
    // configured URL is used from then on.
    relay.on("/", reply("plain page"));
    // The relay now answers the login paths itself, so the second attempt can succeed without lan.
    relay.on("/core/getauthenticationinfo", reply(infoXml("alice")));
    relay.on("/core/loginprofile", reply(commandXml("1", "")));
    EXPECT_TRUE(connector.Authenticate(false));
    // The LAN address from the first attempt is not remembered as a starting point: the base URL
    // is back at the configured one.
    EXPECT_EQ(connector.getBaseUrl(), relay.url());
    EXPECT_EQ(relay.requestsTo("/core/loginprofile").size(), 1u);
}

// ---------------------------------------------------------------------------
// Profile login

TEST(NobrelConnectorLoginTest, AProfileLoginSendsTheFormAndKeepsTheCookies)
{
    LoginServer server;
    // Installed before the connector so that the messages of the whole login are available to the
    // checks below.
    LogCapture log;
    NobrelConnector connector(config({{"url", server.http.url()}, {"profile", "alice"}, {"password", "secret"}}),
                              false);
    EXPECT_TRUE(connector.Authenticate(false));
    EXPECT_TRUE(connector.isLoggedIn());
    EXPECT_FALSE(connector.hasLoginFailed());

    const auto info = server.http.requestsTo("/core/getauthenticationinfo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].method, "GET");
    EXPECT_EQ(info[0].version, "HTTP/1.1");
    const auto logins = server.http.requestsTo("/core/loginprofile");
    ASSERT_EQ(logins.size(), 1u);
    const RecordedRequest& login = logins[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.uri, "/core/loginprofile");
    EXPECT_EQ(login.version, "HTTP/1.1");
    EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
    // The whole body is compared, so the order of the fields counts too. The password field
    // carries the hexadecimal SHA-1 of the password and not its clear text.
    EXPECT_EQ(login.body,
              "profile=alice&safemode=0&autologin=0&password=" + NobrelConnector::sha1Hex("secret"));
    EXPECT_EQ(login.header("Content-Length"), std::to_string(login.body.size()));

    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Nobrel::NobrelConnector::Authenticate"));
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, server.http.url() + "/core/loginprofile"));
    // has() compares complete lines, so the missing blank between "alice" and "Provided" is part
    // of the expected text.
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Main Profile is aliceProvided User is alice"));
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "200 OK"));
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Login successful!"));
    EXPECT_TRUE(log.has(Message::PRIO_DEBUG, "result : 1"));
    EXPECT_TRUE(log.has(Message::PRIO_DEBUG, "profile : alice"));
    // The clear-text password must not reach the log at any level. The check works because
    // "secret" occurs in none of the other lines; a password such as "alice" would be found in the
    // profile messages.
    EXPECT_EQ(log.all().find("secret"), std::string::npos);

    Poco::Net::HTTPRequest request;
    EXPECT_TRUE(connector.addSessionCookies(request));
    // The cookies of the login answer are sent back as name=value pairs joined by "; ", in the
    // order in which the server set them.
    EXPECT_EQ(request.get("Cookie"), "sid=s1; user=alice");
    Poco::Net::HTTPRequest post;
    // The prepare methods add the session cookies by themselves and leave the query string in the
    // URI untouched, so their callers need no separate addSessionCookies call.
    connector.preparePostRequest(post, "/app/sync/lock?x=1");
    EXPECT_EQ(post.getMethod(), "POST");
    EXPECT_EQ(post.getURI(), "/app/sync/lock?x=1");
    EXPECT_EQ(post.get("Cookie"), "sid=s1; user=alice");
    Poco::Net::HTTPRequest get;
    connector.prepareGetRequest(get, "/core/x");
    EXPECT_EQ(get.getMethod(), "GET");
    EXPECT_EQ(get.get("Cookie"), "sid=s1; user=alice");
}

// Covers how the password field is chosen. A sha1password entry wins as soon as it is present,
// even when it is empty; without one the connector hashes password, and a missing password is
// hashed as an empty string.
TEST(NobrelConnectorLoginTest, ThePasswordFieldSent)
{
    const struct
    {
        const char* name;
        std::map<std::string, std::string> fields;
        std::string body;
    } cases[] = {
        {"digest field wins", {{"profile", "alice"}, {"password", "pw"}, {"sha1password", "abc123"}},
         "profile=alice&safemode=0&autologin=0&password=abc123"},
        {"an empty digest is sent empty", {{"profile", "alice"}, {"password", "pw"}, {"sha1password", ""}},
         "profile=alice&safemode=0&autologin=0&password="},
        {"no digest: SHA-1 of the empty password", {{"profile", "alice"}},
         "profile=alice&safemode=0&autologin=0&password=" + kEmptySha1},
        {"a profile with a blank and an ampersand", {{"profile", "al ice&co"}, {"sha1password", "d"}},
         "profile=al%20ice%26co&safemode=0&autologin=0&password=d"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpFixture http;
        // The main profile has to equal the configured one, or the connector would take the guest
        // path and loginprofile would see no request. The row with the ampersand is the reason why
        // infoXml escapes its argument.
        http.on("/core/getauthenticationinfo", reply(infoXml(c.fields.at("profile"))));
        http.on("/core/loginprofile", reply(commandXml("1", "")));
        // The row is const and the fixture's address is known only at run time, so the URL goes
        // into a copy.
        auto fields = c.fields;
        fields["url"] = http.url();
        NobrelConnector connector(config(fields), false);
        EXPECT_TRUE(connector.Authenticate(false));
        const auto logins = http.requestsTo("/core/loginprofile");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].body, c.body);
    }
}

// Exactly one record with result 1 counts as success here. A result of 0 and a wrong number of
// records both set hasLoginFailed, and the record message reads "More than the expected" even when
// there were none.
TEST(NobrelConnectorLoginTest, RejectedOrOddLoginAnswersFailTheLogin)
{
    const struct
    {
        const char* name;
        std::string body;
        std::string error;
    } cases[] = {
        {"result 0", commandXml("0", "bad password"), "Login failed.  result=0 message: bad password"},
        {"zero records", "<response/>",
         "Nobrel::NobrelConnector::parseLoginResponse : Unexpected XML response. More than the expected records "
         "received!"},
        {"two records", "<r>" + commandXml("1", "") + commandXml("1", "") + "</r>",
         "Nobrel::NobrelConnector::parseLoginResponse : Unexpected XML response. More than the expected records "
         "received!"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpFixture http;
        http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
        // Every answer also sets a cookie, so the rows show that a cookie in a refused answer does
        // not make the connector logged in.
        http.on("/core/loginprofile", replyWithCookies(c.body, {{"sid", "x"}}));
        LogCapture log;
        NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}}), false);
        EXPECT_FALSE(connector.Authenticate(false));
        EXPECT_FALSE(connector.isLoggedIn());
        EXPECT_TRUE(connector.hasLoginFailed());
        // The error texts are compared as complete lines, down to the two blanks in "Login failed.
        // result=0".
        EXPECT_TRUE(log.has(Message::PRIO_ERROR, c.error)) << log.all();
    }
}

// The unclosed HTML makes the XML parser throw, and that ends the attempt without setting
// hasLoginFailed. The caller can thus tell a server that is in trouble from one that refused the
// credentials. The status 500 shows up merely as a trace line.
TEST(NobrelConnectorLoginTest, AnErrorPageIsAParseErrorNotARejection)
{
    HttpFixture http;
    http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
    http.on("/core/loginprofile", [](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        answer(response, "<html><body>Internal error", Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
               "text/html");
    });
    LogCapture log;
    NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}}), false);
    EXPECT_FALSE(connector.Authenticate(false));
    EXPECT_FALSE(connector.isLoggedIn());
    EXPECT_FALSE(connector.hasLoginFailed());
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "500 Internal Server Error"));
    // Searches for a piece of the line, because the text after "Caught Exception " comes from the
    // parser.
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "Nobrel::NobrelConnector::parseLoginResponse : Caught Exception "), 1);
}

TEST(NobrelConnectorLoginTest, AFailedAttemptWithoutAnswerLeavesTheEarlierLoginStanding)
{
    // Held by pointer so that the server can be destroyed in the middle of the test while the
    // connector lives on.
    auto server = std::make_unique<LoginServer>();
    // Copied now, since the connector is built from it and the fixture that supplied it is gone
    // later.
    const std::string url = server->http.url();
    NobrelConnector connector(config({{"url", url}, {"profile", "alice"}}), false);
    ASSERT_TRUE(connector.Authenticate(false));
    server.reset(); // nothing listens there any more
    LogCapture log;
    // Authenticate returns false while isLoggedIn stays true and the old cookies are still handed
    // out. Code that needs the outcome of this attempt has to use the return value, not the state.
    EXPECT_FALSE(connector.Authenticate(false));
    EXPECT_TRUE(connector.isLoggedIn());
    EXPECT_FALSE(connector.hasLoginFailed());
    Poco::Net::HTTPRequest request;
    EXPECT_TRUE(connector.addSessionCookies(request));
    EXPECT_EQ(request.get("Cookie"), "sid=s1; user=alice");
    // The refused connection is reported in one error line, so the attempt neither hides it nor
    // repeats it for the requests that would have followed.
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "Connection refused"), 1) << log.all();
}

// Being logged in depends on the server's result and not on cookies: addSessionCookies returns
// true, yet writes no header instead of an empty one.
TEST(NobrelConnectorLoginTest, ALoginWithoutCookiesPutsNoCookieHeader)
{
    HttpFixture http;
    http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
    http.on("/core/loginprofile", reply(commandXml("1", "")));
    NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}}), false);
    ASSERT_TRUE(connector.Authenticate(false));
    Poco::Net::HTTPRequest request;
    EXPECT_TRUE(connector.addSessionCookies(request));
    EXPECT_FALSE(request.has("Cookie"));
}

// Without exactly one info record the main profile is unknown, so the connector cannot choose
// between profile and guest login and sends neither. Since no login was refused, hasLoginFailed
// stays false.
TEST(NobrelConnectorLoginTest, AnUnexpectedAuthenticationInfoStopsBeforeTheLogin)
{
    // Two records and no record: both lead to the same message, although its wording fits just the
    // first.
    const char* bodies[] = {"<r><info><profile>a</profile></info><info><profile>b</profile></info></r>", "<r/>"};
    for (const char* body : bodies)
    {
        SCOPED_TRACE(body);
        HttpFixture http;
        http.on("/core/getauthenticationinfo", reply(body));
        LogCapture log;
        NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}}), false);
        EXPECT_FALSE(connector.Authenticate(false));
        EXPECT_FALSE(connector.hasLoginFailed());
        EXPECT_TRUE(log.has(Message::PRIO_ERROR, "Unexpected XML response for getauthenticationinfo. More than the "
                                                 "expected records received!"));
        EXPECT_TRUE(http.requestsTo("/core/loginprofile").empty());
        EXPECT_TRUE(http.requestsTo("/core/loginguest").empty());
    }
}

TEST(NobrelConnectorLoginTest, ABrokenAuthenticationInfoIsACaughtException)
{
    HttpFixture http;
    // The text breaks off inside a closing tag, so the parser throws instead of returning an
    // incomplete record.
    http.on("/core/getauthenticationinfo", reply("<r><info><profile>alice</pro"));
    LogCapture log;
    NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}}), false);
    bool isGuest = true;
    // Called directly rather than through Authenticate, so that the error can be tied to this
    // step: the exception stays inside and comes out as false plus one log line.
    EXPECT_FALSE(connector.getAuthenticationInfo(isGuest));
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "Nobrel::NobrelConnector::getAuthenticationInfo: Caught Exception "), 1);
}

// ---------------------------------------------------------------------------
// Guest login

TEST(NobrelConnectorLoginTest, AnotherProfileThanTheMainOneLogsInAsGuest)
{
    HttpFixture http;
    // Differs from the configured "alice" in the case of one letter. The comparison is
    // case-sensitive, so this is already another profile.
    http.on("/core/getauthenticationinfo", reply(infoXml("Alice")));
    http.on("/core/loginguest", replyWithCookies(commandXml("1", ""), {{"guest", "g1"}}));
    LogCapture log;
    NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}, {"password", "p&ss word!"}}), false);
    EXPECT_TRUE(connector.Authenticate(false));
    EXPECT_TRUE(connector.isLoggedIn());
    EXPECT_TRUE(http.requestsTo("/core/loginprofile").empty());
    const auto guest = http.requestsTo("/core/loginguest");
    ASSERT_EQ(guest.size(), 1u);
    EXPECT_EQ(guest[0].method, "POST");
    EXPECT_EQ(guest[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The guest login sends the password itself and not its digest, percent-encoded so that it
    // cannot break up the form: "p&ss word!" becomes "p%26ss%20word%21".
    EXPECT_EQ(guest[0].body, "userid=alice&password=p%26ss%20word%21");
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Main Profile is AliceProvided User is alice"));
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Guest Login successful!"));
    Poco::Net::HTTPRequest request;
    connector.addSessionCookies(request);
    // The guest answer fills the same cookie store as a profile login, so later requests need not
    // know which kind of login took place.
    EXPECT_EQ(request.get("Cookie"), "guest=g1");
}

TEST(NobrelConnectorLoginTest, GuestLoginOutcomes)
{
    // requestSent and loginFailed vary on their own. Without a clear-text password nothing is
    // sent, because a digest cannot stand in for it. Two records end the attempt without setting
    // hasLoginFailed, unlike the same answer to a profile login.
    const struct
    {
        const char* name;
        std::string password;
        std::string body;
        bool requestSent;
        bool loginFailed;
        std::string error;
    } cases[] = {
        {"no clear-text password", "", commandXml("1", ""), false, false, "Cannot find plain text key for Guest Login"},
        {"refused", "pw", commandXml("0", "no such user"), true, true,
         "Guest Login failed.  result=0 message: no such user"},
        {"two records", "pw", "<r>" + commandXml("1", "") + commandXml("1", "") + "</r>", true, false,
         "Unexpected XML response for loginguest. More than the expected records received!"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpFixture http;
        http.on("/core/getauthenticationinfo", reply(infoXml("main")));
        http.on("/core/loginguest", reply(c.body));
        LogCapture log;
        // An empty password field is treated like a missing one here, while a profile login would
        // hash it and carry on.
        NobrelConnector connector(config({{"url", http.url()}, {"profile", "bob"}, {"password", c.password}}), false);
        EXPECT_FALSE(connector.Authenticate(false));
        EXPECT_FALSE(connector.isLoggedIn());
        EXPECT_EQ(connector.hasLoginFailed(), c.loginFailed);
        EXPECT_EQ(http.requestsTo("/core/loginguest").size(), c.requestSent ? 1u : 0u);
        EXPECT_TRUE(log.has(Message::PRIO_ERROR, c.error)) << log.all();
    }
}

// With the argument true, Authenticate takes the guest path even though the configured profile is
// the main one, which would otherwise lead to loginprofile.
TEST(NobrelConnectorLoginTest, ForceGuestUsesTheGuestLoginForTheMainProfile)
{
    HttpFixture http;
    http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
    http.on("/core/loginguest", reply(commandXml("1", "")));
    NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}, {"password", "pw"}}), false);
    EXPECT_TRUE(connector.Authenticate(true));
    EXPECT_EQ(http.requestsTo("/core/loginguest").size(), 1u);
    EXPECT_TRUE(http.requestsTo("/core/loginprofile").empty());
}

// ---------------------------------------------------------------------------
// Secret question

TEST(NobrelConnectorLoginTest, TheSecretQuestionIsAnsweredWithTheDigests)
{
    HttpFixture http;
    http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
    // Result 2 means that the server asks a question, whose text is in the message. The cookie set
    // along with it must not survive into the session.
    http.on("/core/loginprofile", replyWithCookies(commandXml("2", "What is your pet?"), {{"early", "no"}}));
    http.on("/core/authenticateprofile", replyWithCookies(commandXml("1", ""), {{"sid", "remote"}}));
    LogCapture log;
    NobrelConnector connector(
        config({{"url", http.url()}, {"profile", "alice"}, {"password", "pw"}, {"remoteans", "Rex"}}), false);
    EXPECT_TRUE(connector.Authenticate(false));
    EXPECT_FALSE(connector.hasLoginFailed());
    const auto remote = http.requestsTo("/core/authenticateprofile");
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].method, "POST");
    EXPECT_EQ(remote[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The question is sent back percent-encoded, so its "?" becomes "%3F". Answer and password
    // follow as SHA-1 digests.
    EXPECT_EQ(remote[0].body, "secretqn=What%20is%20your%20pet%3F&secretans=" + NobrelConnector::sha1Hex("Rex") +
                                  "&password=" + NobrelConnector::sha1Hex("pw"));
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Nobrel::NobrelConnector::doRemoteLogin"));
    EXPECT_TRUE(log.has(Message::PRIO_TRACE, http.url() + "/core/authenticateprofile"));
    // The clear-text answer must stay out of the log, just like the password.
    EXPECT_EQ(log.all().find("Rex"), std::string::npos);
    Poco::Net::HTTPRequest request;
    connector.addSessionCookies(request);
    // The cookies come from the final answer alone; "early" from the first step is gone.
    EXPECT_EQ(request.get("Cookie"), "sid=remote");
}

// Both stored digests take precedence over the clear-text fields. The empty sha1remoteans is sent
// as an empty value although remoteans is set, so presence decides here too, not content.
TEST(NobrelConnectorLoginTest, StoredDigestsAreSentAsTheyAre)
{
    HttpFixture http;
    http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
    http.on("/core/loginprofile", reply(commandXml("2", "Q")));
    http.on("/core/authenticateprofile", reply(commandXml("1", "")));
    NobrelConnector connector(config({{"url", http.url()},
                                      {"profile", "alice"},
                                      {"password", "pw"},
                                      {"sha1password", "PD"},
                                      {"remoteans", "Rex"},
                                      {"sha1remoteans", ""}}),
                              false);
    EXPECT_TRUE(connector.Authenticate(false));
    const auto remote = http.requestsTo("/core/authenticateprofile");
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].body, "secretqn=Q&secretans=&password=PD");
}

// Guards against an endless exchange. Each repeated question costs one answer, and after
// kMaxSecretQuestionAnswers of them the connector gives up and treats the login as refused.
TEST(NobrelConnectorLoginTest, AServerThatKeepsAskingIsRefusedAfterTheBound)
{
    HttpFixture http;
    http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
    http.on("/core/loginprofile", reply(commandXml("2", "Q?")));
    http.on("/core/authenticateprofile", reply(commandXml("2", "Q?")));
    LogCapture log;
    NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}, {"remoteans", "a"}}), false);
    EXPECT_FALSE(connector.Authenticate(false));
    EXPECT_FALSE(connector.isLoggedIn());
    EXPECT_TRUE(connector.hasLoginFailed());
    // The request count equals the limit exactly, so the last permitted answer is still sent and
    // no further one follows.
    EXPECT_EQ(http.requestsTo("/core/authenticateprofile").size(),
              static_cast<std::size_t>(NobrelConnector::kMaxSecretQuestionAnswers));
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "Secret question asked again"), 1);

    // The bound is per login: the next attempt may answer again.
    std::atomic<int> asked{0};
    http.on("/core/authenticateprofile", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        // The first request raises asked to 1 and gets the question again; the second raises it to
        // 2 and is accepted. This needs a limit of at least two answers and a count that starts
        // anew for each Authenticate call.
        answer(response, ++asked < 2 ? commandXml("2", "Q?") : commandXml("1", ""));
    });
    EXPECT_TRUE(connector.Authenticate(false));
    EXPECT_FALSE(connector.hasLoginFailed());
    EXPECT_EQ(asked.load(), 2);
}

// A result of 0 in the second step is a refusal just as in the first. No remoteans is configured,
// which does not keep the connector from answering.
TEST(NobrelConnectorLoginTest, ARejectedAnswerFailsTheLogin)
{
    HttpFixture http;
    http.on("/core/getauthenticationinfo", reply(infoXml("alice")));
    http.on("/core/loginprofile", reply(commandXml("2", "Q")));
    http.on("/core/authenticateprofile", reply(commandXml("0", "wrong answer")));
    NobrelConnector connector(config({{"url", http.url()}, {"profile", "alice"}}), false);
    EXPECT_FALSE(connector.Authenticate(false));
    EXPECT_TRUE(connector.hasLoginFailed());
    EXPECT_FALSE(connector.isLoggedIn());
}

// ---------------------------------------------------------------------------
// Sessions

TEST(NobrelConnectorLoginTest, AConfiguredProxyCarriesEveryRequest)
{
    // Plays the part of the proxy and of the target at once: it answers the login paths itself and
    // forwards nothing.
    LoginServer proxy;
    // The LAN probe passes through the proxy as well and needs an answer without a redirect, so
    // that the base URL stays as configured.
    proxy.http.on("/", reply("no redirect"));
    const std::string portText = std::to_string(proxy.http.port());
    // The second port has letters after the digits. It must lead to the same proxy, so the number
    // is read up to the first character that is not a digit.
    for (const std::string& port : {portText, portText + "abc"})
    {
        SCOPED_TRACE(port);
        // Names under .invalid are reserved and do not resolve, so the login can succeed only if
        // the proxy host is the one contacted.
        NobrelConnector connector(config({{"url", "http://nobrel-home.invalid:8123"},
                                          {"profile", "alice"},
                                          {"httpproxyhost", "127.0.0.1"},
                                          {"httpproxyport", port}}),
                                  false);
        EXPECT_TRUE(connector.Authenticate(false));
    }
    const auto requests = proxy.http.requests();
    // Two logins of three requests each: the probe of "/", getauthenticationinfo and loginprofile.
    ASSERT_EQ(requests.size(), 6u);
    // A request to a proxy carries the absolute URL in its request line. rfind from position 0
    // finds the prefix at 0 or not at all.
    for (const auto& request : requests)
        EXPECT_EQ(request.uri.rfind("http://nobrel-home.invalid:8123/", 0), 0u) << request.uri;
}

TEST(NobrelConnectorLoginTest, SessionsFollowTheScheme)
{
    Nobrel::Test::TempDir noFiles;
    // Sets up the client side of TLS before the first https session is created. The folder is
    // empty, so this also has to work without any certificate files.
    NobrelConnector::initializeClientSSL(noFiles.path());
    // The scheme is matched without regard to case, and a missing port comes from the scheme: 80,
    // 443 or 21. Only https gives a secure session, so ftp ends up with a plain one.
    const struct
    {
        const char* url;
        bool secure;
        int port;
    } cases[] = {
        {"http://example.org", false, 80},  {"https://example.org", true, 443}, {"HTTPS://example.org:8443", true, 8443},
        {"HtTp://example.org:81", false, 81}, {"ftp://example.org", false, 21},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        auto session = NobrelConnector::createSession(c.url);
        EXPECT_EQ(session->secure(), c.secure);
        EXPECT_EQ(session->getHost(), "example.org");
        EXPECT_EQ(session->getPort(), c.port);
    }
}

} // namespace
