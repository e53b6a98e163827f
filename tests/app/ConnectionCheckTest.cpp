/*
 * Checks how a server's URL and login are judged, at three levels: the bare form of the values
 * with no server at all, scripted answers from an HTTP fixture, and a real server process.
 * ConnectionCheck::check relies on the login, the system status and the list of apps, returns one
 * Result and fills in the settings it is given. Each test also compares the message for the
 * failures it produced, so a change of wording has to be made here too.
 */
#include "app/ConnectionCheck.h"
#include "tests/net/HttpFixture.h"
#include "tests/support/ServerProcess.h"

#include <Poco/Net/HTTPCookie.h>

#include <gtest/gtest.h>

using Nobrel::Sync::ConnectionCheck;
using Result = Nobrel::Sync::ConnectionCheck::Result;
using Nobrel::Test::HttpFixture;

namespace {

/// A server that lets alice in and answers the two checks as told. The real
/// server always lists the sync app and is never a cloud server, so these cases
/// are scripted.
struct ScriptedServer
{
    HttpFixture http;
    ScriptedServer(const std::string& statusXml, const std::string& pluginsXml)
    {
        http.on("/core/getauthenticationinfo",
                Nobrel::Test::reply("<response><info><profile>alice</profile></info></response>"));
        // A handler of its own instead of reply(), because the login answer also carries a session
        // cookie; being a header, it is added before the body is handed over.
        http.on("/core/loginprofile", [](const Nobrel::Test::RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            response.addCookie(Poco::Net::HTTPCookie("sid", "s1"));
            Nobrel::Test::answer(response, Nobrel::Test::commandXml("1", "welcome"));
        });
        http.on("/core/getsystemstatus", Nobrel::Test::reply(statusXml));
        http.on("/core/getpluginlaunchlist", Nobrel::Test::reply(pluginsXml));
    }
};

const std::string kLinuxStatus = "<response><status><OS>NOBREL_LINUX</OS></status></response>";
const std::string kSyncPlugin = "<response><plugin><name>sync</name></plugin></response>";

} // namespace

TEST(ConnectionCheckTest, FormOfTheValues)
{
    struct Case
    {
        std::string url, account, password;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"HTTP://host", "a", "p", Result::InvalidUrl},
        {"ftp://host", "a", "p", Result::InvalidUrl},
        {" http://host", "a", "p", Result::InvalidUrl},
        {"http://host", "", "p", Result::InvalidAccount},
        {"https://host", "a", "", Result::InvalidPassword},
        {"https://host", "a", "p", Result::Ok},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url + "|" + c.account + "|" + c.password);
        EXPECT_EQ(ConnectionCheck::validate(c.url, c.account, c.password), c.expected);
    }
    EXPECT_EQ(ConnectionCheck::message(Result::InvalidUrl), "Invalid Device URL specified");
    EXPECT_EQ(ConnectionCheck::message(Result::InvalidAccount), "Invalid account specified");
    EXPECT_EQ(ConnectionCheck::message(Result::InvalidPassword), "Invalid password specified");
}

TEST(ConnectionCheckTest, ScriptedServers)
{
    struct Case
    {
        const char* name;
        std::string status, plugins;
        Result expected;
        std::string os;
    };
    // The rows fix which findings end up in the settings: a cloud server is refused with serverOs
    // left empty, while a missing app still leaves NOBREL_LINUX there. App names are compared with
    // case, so Sync does not count as sync. An answer without a status record is accepted, with no
    // OS known.
    const std::vector<Case> cases = {
        {"desktop server with the sync app", kLinuxStatus, kSyncPlugin, Result::Ok, "NOBREL_LINUX"},
        {"cloud server", "<response><status><OS>NOBREL_CLOUD</OS></status></response>", kSyncPlugin,
         Result::CloudServer, ""},
        {"sync app missing", kLinuxStatus,
         "<response><plugin><name>photos</name></plugin><plugin><name>Sync</name></plugin></response>",
         Result::SyncAppMissing, "NOBREL_LINUX"},
        {"no status record", "<response></response>", kSyncPlugin, Result::Ok, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.status, c.plugins);
        // Fresh settings for each row, so that an empty serverOs cannot hide a value left over
        // from the row before.
        Nobrel::SyncSettings settings;
        EXPECT_EQ(ConnectionCheck::check(server.http.url(), "alice", "pw", "", settings), c.expected);
        EXPECT_EQ(settings.serverOs, c.os);
        EXPECT_EQ(settings.profile, "alice");
    }
    EXPECT_EQ(ConnectionCheck::message(Result::CloudServer),
              "Failed to connect to Nobrel Server. Not a valid Desktop Server.");
    EXPECT_EQ(ConnectionCheck::message(Result::SyncAppMissing),
              "Failed to connect to Nobrel Server. Verify that the sync app is installed on the server");
}

TEST(ConnectionCheckTest, RealServer)
{
    Nobrel::Test::ServerProcess server;
    server.addAccount("alice", "right password");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    Nobrel::SyncSettings settings;
    EXPECT_EQ(ConnectionCheck::check(server.url(), "alice", "right password", "", settings), Result::Ok);
    EXPECT_EQ(settings.serverOs, "NOBREL_LINUX");

    EXPECT_EQ(ConnectionCheck::check(server.url(), "alice", "wrong", "", settings), Result::LoginRefused);
    EXPECT_EQ(ConnectionCheck::message(Result::LoginRefused),
              "Failed to connect to Nobrel Server. Verify that the login information is correct.");

    // The address is taken while the server runs and used after stop(), so the result means
    // silence at an address that worked a moment ago, not a malformed URL.
    const std::string url = server.url();
    server.stop();
    EXPECT_EQ(ConnectionCheck::check(url, "alice", "right password", "", settings), Result::NoAnswer);
    EXPECT_EQ(ConnectionCheck::message(Result::NoAnswer),
              "Failed to connect to Nobrel Server. Verify that the software is running.");
}
