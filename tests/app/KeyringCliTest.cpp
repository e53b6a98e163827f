/*
 * Runs the command-line client as separate processes against a real server and a desktop keyring,
 * then opens the client's database from the test to see where the credentials went. A stored value
 * starting with "ss1:" refers to a keyring item; one starting with "enc1:" is what the client
 * stores when no keyring can be used. The tests change what the keyring can do between runs and
 * check exit codes, output, log and stored values. Server and keyring have to be up before the
 * client is configured.
 */
#include "local/FSSyncDB.h"
#include "platform/SecretServiceStore.h"
#include "tests/app/CliClient.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

using Nobrel::Platform::SecretServiceStore;
using Nobrel::Test::CliClient;
using Nobrel::Test::CliResult;
using Nobrel::Test::describe;
using Nobrel::Test::PrivateKeyring;

namespace {

const char* const kPassword = "Correct-Horse-77";

std::string dataFolder(const CliClient& client)
{
    return client.path("appdata/NobrelSyncData/client");
}

/// Every byte of the client's database files (journal included).
std::string databaseBytes(const CliClient& client)
{
    std::string all;
    // Matching by prefix also takes siblings such as syncclient.db-journal, so a password left
    // only there is still found.
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder(client)))
        if (entry.path().filename().string().rfind("syncclient.db", 0) == 0)
            all += Nobrel::Test::readFile(entry.path().string());
    return all;
}

// Gives the setting as it lies in the database, marker included. The database is opened between
// client runs and closed again before the next one.
std::string storedValue(const CliClient& client, const std::string& name)
{
    Nobrel::Sync::FSSyncDB db;
    // The text returned here carries neither marker, so a database that fails to open fails the
    // prefix checks.
    if (!db.openDB(dataFolder(client) + "/syncclient.db", ""))
        return "(no database)";
    const std::string value = db.getConfig("config", name, "");
    db.closeDB();
    return value;
}

CliResult onceWithoutKeyring(const CliClient& client)
{
    // The empty bus address holds for this one process only: the keyring keeps running, but the
    // client cannot reach it.
    return client.run({"run", "--once", "--timeout", "60"}, "", {{"DBUS_SESSION_BUS_ADDRESS", ""}});
}

/// The real server with the account alice (password kPassword).
void startWithAccount(Nobrel::Test::ServerProcess& server)
{
    server.addAccount("alice", kPassword);
    std::string error;
    // ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the
    // test as well.
    ASSERT_TRUE(server.start(&error)) << error;
}

} // namespace

TEST(KeyringCliTest, ConfiguredCredentialsLiveInTheKeyringAndStillLogIn)
{
    PrivateKeyring& keyring = PrivateKeyring::shared();
    ASSERT_TRUE(keyring.started());
    Nobrel::Test::ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(startWithAccount(server));
    CliClient client;

    CliResult configured = client.configure(server.url(), kPassword);
    ASSERT_EQ(configured.code, 0) << describe(configured);
    // Kept to compare with the value after a failed run, and to look up the keyring item at the
    // end.
    const std::string reference = storedValue(client, "password");
    EXPECT_EQ(reference.rfind("ss1:", 0), 0u) << reference;
    EXPECT_EQ(storedValue(client, "sha1password").rfind("ss1:", 0), 0u);
    EXPECT_EQ(databaseBytes(client).find(kPassword), std::string::npos);

    CliResult status = client.run({"status"});
    EXPECT_NE(status.out.find("Configured:    yes"), std::string::npos) << status.out;
    Nobrel::Test::writeFile(client.syncFolder() + "/a.txt", "a");
    // This is a new process, so its login shows that the credentials can be read back from the
    // keyring.
    CliResult once = client.once();
    ASSERT_EQ(once.code, 0) << describe(once) << client.logTail();

    // A start before the keyring is there cannot log in, and changes nothing.
    CliResult blind = onceWithoutKeyring(client);
    EXPECT_EQ(blind.code, 1) << describe(blind);
    EXPECT_NE(client.logTail().find("Unable to read the protected value of sha1password"), std::string::npos)
        << client.logTail();
    // Had the failed run replaced the reference, the next run would have nothing to find its
    // password by.
    EXPECT_EQ(storedValue(client, "password"), reference);

    CliResult again = client.once();
    EXPECT_EQ(again.code, 0) << describe(again) << client.logTail();

    // Clearing the settings takes the keyring items along.
    ASSERT_EQ(client.run({"reset"}).code, 0);
    // The reference without its four-character marker is the lookup key: "ss1:abc" gives "abc".
    // The lookup itself must succeed, and found starts as true so that only the lookup can have
    // cleared it.
    std::string value;
    bool found = true;
    ASSERT_TRUE(SecretServiceStore::lookup(reference.substr(4), value, found));
    EXPECT_FALSE(found);
}

TEST(KeyringCliTest, ValuesStoredWithoutAKeyringMoveThereAtTheNextStart)
{
    PrivateKeyring& keyring = PrivateKeyring::shared();
    ASSERT_TRUE(keyring.started());
    Nobrel::Test::ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(startWithAccount(server));
    CliClient client;

    // The password goes in as a line of input, and the keyring is out of reach for this process
    // alone.
    CliResult configured = client.run({"configure", "--url", server.url(), "--profile", "alice"},
                                      std::string(kPassword) + "\n", {{"DBUS_SESSION_BUS_ADDRESS", ""}});
    ASSERT_EQ(configured.code, 0) << describe(configured);
    EXPECT_EQ(storedValue(client, "password").rfind("enc1:", 0), 0u);

    // With the keyring reachable again, an ordinary run moves both credentials there, and the
    // plain password must not show up in the database files on the way.
    CliResult once = client.once();
    ASSERT_EQ(once.code, 0) << describe(once) << client.logTail();
    EXPECT_EQ(storedValue(client, "password").rfind("ss1:", 0), 0u);
    EXPECT_EQ(storedValue(client, "sha1password").rfind("ss1:", 0), 0u);
    EXPECT_EQ(databaseBytes(client).find(kPassword), std::string::npos);
    // The first run started from the "enc1:" values; this one has to log in with what was moved.
    CliResult again = client.once();
    EXPECT_EQ(again.code, 0) << describe(again) << client.logTail();
}

// No time-outs of their own: the keyring's bound makes these end, and ctest's
// TIMEOUT fails them if it is gone.

TEST(KeyringCliTest, ASessionWhoseKeyringCannotBeUsedKeepsTheSettingsInTheKeyFileWithoutWaiting)
{
    using Kind = PrivateKeyring::Kind;
    using Clock = std::chrono::steady_clock;
    // A keyring that never answers costs each process one bound.
    const auto perProcess = std::chrono::milliseconds(SecretServiceStore::BOUND_MS) + std::chrono::seconds(5);
    // One server serves all cases, while each case gets a new keyring and a new client.
    Nobrel::Test::ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(startWithAccount(server));

    struct Case
    {
        Kind kind;
        /// The one line each process logs about the keyring.
        const char* logged;
    };
    // The last text stops before the figure, so it matches whatever the bound is.
    const Case cases[] = {
        {Kind::Locked, "Secret Service: the default keyring is locked"},
        {Kind::NeverCreated, "Secret Service: the keyring has no default collection"},
        {Kind::NoService, "Secret Service: not available"},
        {Kind::Unanswering, "Secret Service: no answer within"},
    };
    for (const Case& c : cases)
    {
        const Kind kind = c.kind;
        SCOPED_TRACE(PrivateKeyring::describe(kind));
        PrivateKeyring keyring(kind);
        ASSERT_TRUE(keyring.started());
        CliClient client;

        // Configuring stores two credentials, yet the process must end within one bound plus five
        // seconds.
        Clock::time_point start = Clock::now();
        CliResult configured = client.configure(server.url(), kPassword);
        EXPECT_LT(Clock::now() - start, perProcess);
        ASSERT_EQ(configured.code, 0) << describe(configured);
        EXPECT_EQ(storedValue(client, "password").rfind("enc1:", 0), 0u) << storedValue(client, "password");
        EXPECT_EQ(storedValue(client, "sha1password").rfind("enc1:", 0), 0u);
        // Taken before the next client process starts, since each process logs its own line and a
        // later one would count as a repeat.
        const std::string log = client.logTail(1000);
        const auto first = log.find(c.logged);
        EXPECT_NE(first, std::string::npos) << log;
        // If the line was not found at all, first + 1 wraps to 0 and the whole log is searched
        // again, again without a match; then only the check above fails.
        EXPECT_EQ(log.find(c.logged, first + 1), std::string::npos) << "said more than once:\n" << log;

        start = Clock::now();
        CliResult status = client.run({"status"});
        EXPECT_LT(Clock::now() - start, perProcess);
        EXPECT_NE(status.out.find("Configured:    yes\n"), std::string::npos) << status.out;

        CliResult once = client.once();
        EXPECT_EQ(once.code, 0) << describe(once) << client.logTail();
        // A completed sync must not turn the value into a keyring reference while the keyring
        // cannot be used.
        EXPECT_EQ(storedValue(client, "password").rfind("enc1:", 0), 0u);
    }
}

TEST(KeyringCliTest, CredentialsInAKeyringLockedSinceAreSaidToBeThereAndStay)
{
    // This test locks its keyring, so it makes its own and leaves the shared one as the other
    // tests expect it.
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.started());
    Nobrel::Test::ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(startWithAccount(server));
    CliClient client;
    CliResult configured = client.configure(server.url(), kPassword);
    ASSERT_EQ(configured.code, 0) << describe(configured);
    const std::string reference = storedValue(client, "password");
    const std::string digestReference = storedValue(client, "sha1password");
    ASSERT_EQ(reference.rfind("ss1:", 0), 0u) << reference;

    // Locked between two client processes: the references stay in the database, but what they
    // refer to can no longer be read.
    ASSERT_TRUE(keyring.lock());
    CliResult status = client.run({"status"});
    EXPECT_EQ(status.code, 0) << describe(status);
    EXPECT_NE(status.out.find("Configured:    no (the credentials are in the desktop keyring, which is locked or "
                              "not answering)\n"),
              std::string::npos)
        << status.out;
    // The account name is still shown, as it does not depend on the locked credentials.
    EXPECT_NE(status.out.find("Account:       alice\n"), std::string::npos) << status.out;

    CliResult blind = client.once();
    EXPECT_EQ(blind.code, 1) << describe(blind);
    // The whole error output is compared, so one extra line fails the test.
    EXPECT_EQ(blind.err, "nobrelsync-cli: the stored credentials are in the desktop keyring, which is locked or not "
                         "answering; unlock it (log in to the desktop session) and run again\n")
        << describe(blind);
    // Both references must survive the failed run; after the unlock they are all the client has to
    // log in with, as it is not configured again.
    EXPECT_EQ(storedValue(client, "password"), reference);
    EXPECT_EQ(storedValue(client, "sha1password"), digestReference);

    ASSERT_TRUE(keyring.unlock());
    CliResult again = client.once();
    EXPECT_EQ(again.code, 0) << describe(again) << client.logTail();
    EXPECT_EQ(storedValue(client, "password"), reference);
}
