/*
 * Checks what the server program offers around syncing: status, plugin list, update feed, help
 * text, refused arguments and the config file. Tests that need a running server use ServerProcess
 * and a client, while runServer launches the binary directly for runs that end by themselves. The
 * config file test joins both ways: the hash printed by one run goes into the file that the next
 * server reads.
 */
#include "tests/integration/ServerTestClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;
using Nobrel::Test::TempDir;

namespace {

/// Runs nobrel-server with the arguments and returns its standard output and exit code.
int runServer(const std::vector<std::string>& args, std::string& out, const Poco::Process::Env& env = {})
{
    // One pipe takes both standard output and standard error, so error messages land in out as
    // well.
    Poco::Pipe pipe;
    Poco::ProcessHandle handle =
        Poco::Process::launch(ServerProcess::defaultBinary(), args, nullptr, &pipe, &pipe, env);
    // The output is read to its end before wait(); a child blocked on a full pipe would otherwise
    // never exit. For the same reason the call does not return while a launched server keeps
    // running.
    Poco::PipeInputStream in(pipe);
    // copyToString appends, so a caller that reuses the string has to clear it first or it would
    // search the earlier run's text too.
    Poco::StreamCopier::copyToString(in, out);
    return handle.wait();
}

// Host names under .invalid never resolve, so nothing can be fetched from this address by
// accident.
const char* const FEED = "<?xml version=\"1.0\"?>\n<feed><info><version>9.9.9.9</version>"
                         "<win32url>http://example.invalid/setup.exe</win32url></info></feed>\n";

TEST(ServerStatusTest, SystemStatusAndPluginList)
{
    ServerProcess server;
    server.addAccount("alice", "pw");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ServerTestClient client(server.host(), server.port(), "hostA");
    ASSERT_TRUE(client.login("alice", "pw"));

    auto status = client.get("/core/getsystemstatus");
    EXPECT_EQ(status.status, 200);
    ASSERT_EQ(status.records("status").size(), 1u);
    EXPECT_EQ(status.field("status", "OS"), "NOBREL_LINUX");

    // Only the presence of sync is required; other plugins and their order are left open.
    auto plugins = client.get("/core/getpluginlaunchlist").records("plugin");
    ASSERT_FALSE(plugins.empty());
    EXPECT_TRUE(std::any_of(plugins.begin(), plugins.end(),
                            [](const Nobrel::RecordMap& r) { return Nobrel::recordValue(r, "name") == "sync"; }));

    // Asked with a session, so the 404 is about the path and not about a missing login.
    EXPECT_EQ(client.get("/core/nosuchthing").status, 404);
    // Without a configured feed the feed path is not there.
    EXPECT_EQ(client.get("/nobrelsync/live/nobrelsyncversion.xml").status, 404);
}

TEST(ServerStatusTest, UpdateFeedIsServedFromTheConfiguredFileWithoutLogin)
{
    TempDir dir;
    Nobrel::Test::writeFile(dir.file("feed.xml"), FEED);
    ServerProcess server;
    server.addAccount("alice", "pw");
    server.setExtraArgs({"--update-feed", dir.file("feed.xml")});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ServerTestClient client(server.host(), server.port(), "hostA");
    auto reply = client.get("/nobrelsync/live/nobrelsyncversion.xml");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, FEED);
    EXPECT_EQ(reply.field("info", "version"), "9.9.9.9");
}

TEST(ServerStatusTest, HelpDocumentsEverySwitch)
{
    std::string out;
    EXPECT_EQ(runServer({"--help"}, out), 0);
    // The list is kept by hand: a new switch is covered only once it is added here.
    for (const char* flag :
         {"--config", "--root", "--listen", "--cert", "--key", "--client-ca", "--lan-url", "--update-feed",
          "--log-file", "--log-level", "--account", "--password-file", "--password-env", "--secret-question",
          "--secret-answer-file", "--secret-answer-env", "--quota", "--always-ask-secret", "--lock-expiry",
          "--session-expiry", "--fault-ignore-range", "--fault-cut-after", "--fault-cut-times", "--fault-delta-fail",
          "--fault-sync-version", "--fault-refuse-transactions", "--fault-delay-ms", "--hash-password", "--help"})
        EXPECT_NE(out.find(flag), std::string::npos) << flag;
}

TEST(ServerStatusTest, PasswordsAreNotAcceptedOnTheCommandLine)
{
    TempDir dir;
    std::string out;
    // The message is checked besides the exit code, because a nonzero code alone could come from
    // some other error.
    EXPECT_NE(runServer({"--root", dir.path(), "--account", "alice", "--password", "secret"}, out), 0);
    EXPECT_NE(out.find("unknown argument --password"), std::string::npos) << out;
    // An account without any password is refused as well.
    out.clear();
    EXPECT_NE(runServer({"--root", dir.path(), "--account", "alice"}, out), 0);
    EXPECT_NE(out.find("no password"), std::string::npos) << out;
}

TEST(ServerStatusTest, ConfigFileWithHashedPasswordsAndFaults)
{
    TempDir dir;
    std::string hash;
    // The password reaches the program through an environment variable set for this one child
    // process, and the hash comes back on its output.
    ASSERT_EQ(runServer({"--hash-password", "--password-env", "NOBREL_TEST_PW"}, hash, {{"NOBREL_TEST_PW", "from env"}}), 0);
    // Keeps the first line only, since a line break would split the password_hash line built
    // below. If there is none, find gives npos and the whole text stays.
    hash = hash.substr(0, hash.find('\n'));
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    ASSERT_EQ(hash.rfind("pbkdf2-sha256$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("from env"), std::string::npos);
    // The line break at the end is not part of the password: the guest login below succeeds
    // without it.
    Nobrel::Test::writeFile(dir.file("guest.pw"), "guest pw\n");
    Nobrel::Test::writeFile(dir.file("server.ini"), "# household server\n"
                                                    "[server]\nroot = data\nlock_expiry = 90\n"
                                                    "[account carol]\npassword_hash = " + hash + "\nquota = 1G\n"
                                                    "[account guest]\npassword_file = guest.pw\n"
                                                    "[faults]\nsync_version = 7\n");
    // No addAccount call here: carol and guest come from the config file alone, with carol first
    // and therefore the main profile.
    ServerProcess server(dir.file("unused-root"));
    server.setExtraArgs({"--config", dir.file("server.ini")});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ServerTestClient client(server.host(), server.port(), "hostA");
    EXPECT_EQ(client.get("/core/getauthenticationinfo").field("info", "profile"), "carol");
    ASSERT_TRUE(client.login("carol", "from env"));
    // The 7 comes from the faults section and shows that it was read; without a fault the server
    // reports 2.
    EXPECT_EQ(client.lock().field("lock", "syncversion"), "7");
    ServerTestClient guest(server.host(), server.port(), "hostB");
    EXPECT_EQ(guest.loginGuest("guest", "guest pw").field("command", "result"), "1");
}

} // namespace
