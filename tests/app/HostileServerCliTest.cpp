// nobrelsync-cli as a real process against a server that means harm (a
// scripted fixture) or that hands out files unlike their records (the real
// server with its tree changed behind its back).
#include "local/FSSyncDB.h"
#include "tests/app/CliClient.h"
#include "tests/net/HttpFixture.h"
#include "tests/net/TestPki.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace Nobrel::Test;
namespace fs = std::filesystem;

namespace {

/// What configure and the start of a run ask before any sync request.
void serveConfigure(HttpFixture& http)
{
    http.on("/", reply("start page"));
    http.on("/core/getauthenticationinfo", reply("<r><info><profile>alice</profile></info></r>"));
    http.on("/core/loginprofile", reply(commandXml("1", "")));
    http.on("/core/getsystemstatus", reply("<r><status><OS>NOBREL_LINUX</OS></status></r>"));
    http.on("/core/getpluginlaunchlist", reply("<r><plugin><name>sync</name></plugin></r>"));
}

double secondsSince(const Poco::Timestamp& start)
{
    return static_cast<double>(start.elapsed()) / Poco::Timestamp::resolution();
}

bool contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

} // namespace

// The lock answer comes one byte every 3 s: the run must still end at its
// --timeout (the worker is joined on exit, so its request must end too).
TEST(HostileServerCliTest, ATricklingServerCannotHoldRunOnceBeyondItsTimeout)
{
    std::atomic<bool> stop{false};
    HttpFixture http;
    serveConfigure(http);
    http.on("/app/sync/lock", [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setContentLength(60000); // within the lock answer's limit: only the deadline can end it
        std::ostream& out = response.send();
        // Gives up after a minute, so that a client without a deadline fails
        // this test instead of hanging it.
        for (int i = 0; i < 20 && !stop && out; ++i)
        {
            out << '<' << std::flush;
            for (int tick = 0; tick < 30 && !stop; ++tick)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    CliClient client;
    ASSERT_EQ(client.configure(http.url(), "pw").code, 0);

    const Poco::Timestamp start;
    CliResult r = client.once(10);
    const double took = secondsSince(start);
    stop = true;
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "nobrelsync-cli: no complete sync within 10 s")) << describe(r);
    EXPECT_FALSE(http.requestsTo("/app/sync/lock").empty());
    EXPECT_LT(took, 12.5) << describe(r);
}

// The real server's files are changed behind its back: one grows, one shrinks,
// so that each download differs from its record. Neither may stay in the
// download cache or reach the folder, and run --once must say so.
TEST(HostileServerCliTest, ADownloadUnlikeItsRecordFailsTheRunAndLeavesNothing)
{
    ServerProcess server;
    server.addAccount("alice", "pw");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    CliClient a;
    CliClient b;
    ASSERT_EQ(a.configure(server.url(), "pw").code, 0);
    ASSERT_EQ(b.configure(server.url(), "pw").code, 0);

    struct Case
    {
        std::string name;
        std::string served; // what the server's tree holds instead of the 100 bytes of its record
    };
    const std::vector<Case> cases = {
        {"larger.txt", std::string(150, 'L')},
        {"smaller.txt", std::string(40, 'S')},
    };
    for (const Case& c : cases)
        writeFile(a.syncFolder() + "/" + c.name, std::string(100, 'r'));
    CliResult sent = a.once();
    ASSERT_EQ(sent.code, 0) << describe(sent) << a.logTail();
    for (const Case& c : cases)
        writeFile(server.root() + "/alice/files/" + c.name, c.served);

    CliResult first = b.once(60);
    EXPECT_EQ(first.code, 1) << describe(first) << b.logTail();
    EXPECT_FALSE(contains(first.out, "Sync complete.")) << describe(first);
    EXPECT_TRUE(contains(first.err, "nobrelsync-cli: the last sync cycle failed: ")) << describe(first);
    const std::string cache = b.path("appdata/NobrelSyncData/client/.nobrelcache");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(contains(first.err, "the download of " + c.name + " failed")) << describe(first);
        EXPECT_FALSE(fs::exists(cache + "/" + c.name));
        EXPECT_FALSE(fs::exists(b.syncFolder() + "/" + c.name));
    }

    // The next pass syncs (the two wait for their retry) but says what is not synced.
    CliResult second = b.once(60);
    EXPECT_EQ(second.code, 3) << describe(second) << b.logTail();
    EXPECT_TRUE(contains(second.out, "Sync complete.\n2 items are set aside (not synced):\n")) << describe(second);
    for (const Case& c : cases)
        EXPECT_TRUE(contains(second.out, "  " + c.name + ": ")) << describe(second);
    EXPECT_TRUE(contains(second.err, "nobrelsync-cli: 2 items are not synced (see nobrelsync-cli status --problems)"))
        << describe(second);
}

// A server that wants a client certificate whose key is encrypted: the pass
// phrase is a setting, given to configure on standard input, stored protected
// and used by the next run; without it the failure says why.
TEST(HostileServerCliTest, TheClientKeyPassPhraseIsASettingThatReachesTheConnection)
{
    TempDir pki;
    std::string error;
    ASSERT_TRUE(TestPki::create(pki.path(), error)) << error;
    HttpFixture http(TestPki::serverContext(pki.path(), true));
    serveConfigure(http);

    CliClient client;
    fs::create_directories(client.path("config"));
    Poco::File(TestPki::caFile(pki.path())).copyTo(client.path("config/clientca.pem"));
    Poco::File(TestPki::clientBundleFile(pki.path())).copyTo(client.path("config/clientcert.pem"));
    const std::string phrase = TestPki::passphrase();

    CliResult without = client.configure(http.url(), "pw");
    EXPECT_EQ(without.code, 1) << describe(without);
    EXPECT_TRUE(contains(without.err, "could not be used as they are (an encrypted client key needs its pass phrase"))
        << describe(without);
    EXPECT_TRUE(http.requests().empty());

    CliResult onArgv = client.run({"configure", "--url", http.url(), "--profile", "alice", "--key-passphrase", phrase});
    EXPECT_EQ(onArgv.code, 2) << describe(onArgv);

    CliResult with = client.run({"configure", "--url", http.url(), "--profile", "alice", "--key-passphrase-file", "-"},
                                "pw\n" + phrase + "\n");
    ASSERT_EQ(with.code, 0) << describe(with) << client.logTail();
    const std::size_t loginsAfterConfigure = http.requestsTo("/core/loginprofile").size();
    EXPECT_EQ(loginsAfterConfigure, 1u);

    {
        Nobrel::Sync::FSSyncDB db;
        ASSERT_TRUE(db.openDB(client.path("appdata/NobrelSyncData/client/syncclient.db"), ""));
        const std::string stored = db.getConfig("config", "clientkeypassphrase", "");
        EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
        EXPECT_FALSE(contains(stored, phrase));
    }

    // The run reads the stored setting: its own login gets through the handshake.
    CliResult run = client.once(3);
    EXPECT_TRUE(contains(run.err, "no complete sync within 3 s")) << describe(run);
    EXPECT_FALSE(contains(run.err, "could not be used as they are")) << describe(run);
    EXPECT_GT(http.requestsTo("/core/loginprofile").size(), loginsAfterConfigure);
    EXPECT_FALSE(contains(readFile(client.path("appdata/NobrelSyncData/client/syncclient.log")), phrase));
}
