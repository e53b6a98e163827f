/*
 * Tests the server's building blocks without running a server: path checks, client folder names,
 * password hashes, local addresses, configuration, and the account store with its commit journal.
 * The first groups compare tables of input with verdicts, and the configuration tests read small
 * files from a temporary folder. The recovery tests open a store once, plant staged files and a
 * journal as an interrupted commit would leave them, and open it again to see the journal carried
 * out or dropped. The last test runs two commits in a row, the second building on the status of
 * the first.
 */
#include "server/AccountStore.h"
#include "server/CommitJournal.h"
#include "server/LoginHandler.h"
#include "server/PasswordHash.h"
#include "server/PathGuard.h"
#include "server/ServerConfig.h"
#include "support/DataSyncStore.h"
#include "support/Util.h"
#include "tests/integration/ServerTestClient.h"
#include "tests/support/TempDir.h"

#include <Poco/Net/IPAddress.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace Nobrel::Server;
using Nobrel::Test::TempDir;

namespace fs = std::filesystem;

namespace {

TEST(PathGuardTest, SplitsOnlyConfinedRelativePaths)
{
    struct Case
    {
        std::string path;
        bool ok;
        std::size_t parts;
    };
    // Server paths are separated by forward slashes only, so a backslash is refused and not taken
    // as a separator. Names that merely contain dots, such as "..a", are ordinary ones.
    const Case cases[] = {
        {"a", true, 1},
        {"a/b c/d.txt", true, 3},
        {"..a/b..", true, 2},
        {"\xC3\xA9t\xC3\xA9/caf\xC3\xA9", true, 2},
        {"", false, 0},
        {"/a", false, 0},
        {"a/", false, 0},
        {"a//b", false, 0},
        {".", false, 0},
        {"a/./b", false, 0},
        {"..", false, 0},
        {"a/../b", false, 0},
        {"a\\b", false, 0},
        {"C:", false, 0},
        {"c:/x", false, 0},
        {"x/C:y", false, 0},
        {std::string("a\0b", 3), false, 0},
        {"a\tb", false, 0},
        {"a\nb", false, 0},
        {std::string(256, 'x'), false, 0},
        {std::string(255, 'x'), true, 1},
    };
    for (const auto& c : cases)
    {
        // The placeholder shows what split() does with its output: on failure it must leave the
        // one old entry alone, and on success it must replace it, so "a/b c/d.txt" gives 3 parts
        // and not 4.
        std::vector<std::string> parts{"untouched"};
        EXPECT_EQ(PathGuard::split(c.path, parts), c.ok) << c.path;
        EXPECT_EQ(parts.size(), c.ok ? c.parts : 1u) << c.path;
    }
    // "a:b" is drive-relative on Windows; a colon elsewhere is not a drive.
    EXPECT_FALSE(PathGuard::isSafeComponent("a:b"));
    EXPECT_TRUE(PathGuard::isSafeComponent("ab:c"));
    EXPECT_TRUE(PathGuard::isSafeComponent("1:"));
}

TEST(PathGuardTest, ClientIdsBecomeDistinctSafeFolderNames)
{
    // "a/b" and "a%2Fb" are here as a pair: an encoding that turned the slash into %2F but left a
    // percent sign alone would give both clients the same folder.
    const std::vector<std::string> ids{"host-A_1.local", ".", "..", "../x", "a/b", "a%2Fb", "a b", "", ".hidden"};
    std::set<std::string> seen;
    for (const auto& id : ids)
    {
        std::string folder = PathGuard::encodeClientId(id);
        // An empty id gives an empty result instead of a made-up folder name, so whoever calls
        // this has to handle that case before building a path.
        if (id.empty())
        {
            EXPECT_TRUE(folder.empty());
            continue;
        }
        EXPECT_TRUE(PathGuard::isSafeComponent(folder)) << id << " -> " << folder;
        // The insertion reports false for a folder already seen, which would mean that two clients
        // share one.
        EXPECT_TRUE(seen.insert(folder).second) << id;
    }
    // An id of harmless characters stays as it is.
    EXPECT_EQ(PathGuard::encodeClientId("host-A_1.local"), "host-A_1.local");
}

TEST(PasswordHashTest, VerifiesOnlyTheSameSecret)
{
    // The secret that gets hashed is the SHA-1 of the password and not the password itself, so
    // both create() and verify() must be given that form.
    std::string sha = Nobrel::Util::getSHA1Hash("password");
    std::string hash = PasswordHash::create(sha);
    ASSERT_TRUE(PasswordHash::isValidEncoding(hash));
    EXPECT_EQ(hash.find(sha), std::string::npos);
    EXPECT_TRUE(PasswordHash::verify(sha, hash));
    EXPECT_FALSE(PasswordHash::verify(Nobrel::Util::getSHA1Hash("Password"), hash));
    EXPECT_FALSE(PasswordHash::verify("", hash));
    // Salted: the same secret hashes differently each time.
    EXPECT_NE(PasswordHash::create(sha), hash);
    // Malformed or weak encodings never match.
    for (const std::string& bad : {std::string(), std::string("plain"), hash.substr(0, hash.size() - 2),
                                   std::string("pbkdf2-sha256$1000$00112233445566778899aabbccddeeff$") + std::string(64, '0'),
                                   std::string("md5$120000$00$00")})
        EXPECT_FALSE(PasswordHash::verify(sha, bad)) << bad;
    // Too low a second argument yields an empty string and no exception, so a caller has to test
    // the result before storing it.
    EXPECT_TRUE(PasswordHash::create(sha, 10).empty());
}

TEST(LoginHandlerTest, LocalNetworkAddresses)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},   {"127.8.9.10", true},  {"10.1.2.3", true},      {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.0.1", false}, {"192.168.0.5", true},
        {"192.169.0.5", false}, {"8.8.8.8", false},   {"::1", true},           {"fd12::1", true},
        {"fe80::1", true},     {"2001:db8::1", false}, {"::ffff:192.168.1.2", true}, {"::ffff:8.8.8.8", false},
    };
    for (const auto& [address, local] : cases)
        EXPECT_EQ(LoginHandler::isLocalAddress(Poco::Net::IPAddress(address)), local) << address;
}

TEST(ServerConfigTest, FlagsAndTheirErrors)
{
    TempDir dir;
    Nobrel::Test::writeFile(dir.file("pw"), "secret\r\n");
    ServerConfig config;
    std::string error;
    // Order matters: a password file or quota belongs to the account named last before it, so the
    // quota goes to "a" and the second password file to "b". The brackets let the address hold
    // colons of its own and are not part of listenHost.
    ASSERT_TRUE(config.parseCommandLine({"--root", dir.path(), "--listen", "[::1]:0", "--account", "a",
                                         "--password-file", dir.file("pw"), "--quota", "2M", "--account", "b",
                                         "--password-file", dir.file("pw"), "--fault-cut-after", "5",
                                         "--fault-refuse-transactions", "--lock-expiry", "0.5"},
                                        error))
        << error;
    // Parsing judges the flags one by one; validate() then judges whether they make a usable
    // whole, so it has to run after all of them are read.
    ASSERT_TRUE(config.validate(error)) << error;
    EXPECT_EQ(config.listenHost, "::1");
    EXPECT_EQ(config.listenPort, 0);
    ASSERT_EQ(config.accounts.size(), 2u);
    // "2M" counts in binary units: 2 * 1024 * 1024 = 2097152 bytes.
    EXPECT_EQ(config.accounts[0].quota, 2 * 1024 * 1024);
    // The line break is not part of the password.
    EXPECT_TRUE(PasswordHash::verify(Nobrel::Util::getSHA1Hash("secret"), config.accounts[1].passwordHash));
    EXPECT_EQ(config.faults.cutAfterBytes, 5);
    // The flag was given without a value, so a default text stands in for it.
    EXPECT_EQ(config.faults.refuseTransactions, "refused");
    EXPECT_DOUBLE_EQ(config.lockExpirySeconds, 0.5);

    // Each of these must fail during parsing, before the configuration as a whole is looked at.
    // They cover a missing or unreadable value, a number out of range (ports end at 65535) and
    // unknown flags; a password written directly on the command line is among the refused.
    const std::vector<std::vector<std::string>> bad{
        {"--password-file", dir.file("pw")},                      // no account yet
        {"--account", "a", "--password-file", dir.file("none")},  // unreadable
        {"--account", "a", "--password-env", "NOBREL_NO_SUCH_VARIABLE_X"},
        {"--listen", "nocolon"},
        {"--listen", "host:99999"},
        {"--quota"},
        {"--lock-expiry", "-1"},
        {"--fault-cut-after", "x"},
        {"--fault-unknown"},
        {"--password", "secret"},
    };
    for (const auto& args : bad)
    {
        // A new configuration per row, since an account left from an earlier row would make the
        // first kind of error impossible.
        ServerConfig c;
        EXPECT_FALSE(c.parseCommandLine(args, error)) << args[0];
    }
    // Every flag here is well formed, and only the combination is wrong: something required is
    // absent, an account is named twice, or a secret question or certificate comes alone.
    const std::vector<std::vector<std::string>> invalid{
        {"--account", "a", "--password-file", dir.file("pw")},                           // no root
        {"--root", dir.path()},                                                          // no account
        {"--root", dir.path(), "--account", "../x", "--password-file", dir.file("pw")}, // unsafe name
        {"--root", dir.path(), "--account", "a", "--password-file", dir.file("pw"), "--account", "a",
         "--password-file", dir.file("pw")},
        {"--root", dir.path(), "--account", "a", "--password-file", dir.file("pw"), "--secret-question", "Q?"},
        {"--root", dir.path(), "--account", "a", "--password-file", dir.file("pw"), "--cert", "c.pem"},
    };
    for (const auto& args : invalid)
    {
        ServerConfig c;
        // Parsing has to succeed, or the row would not show that validate() is what refuses it.
        ASSERT_TRUE(c.parseCommandLine(args, error)) << error;
        EXPECT_FALSE(c.validate(error)) << args.back();
    }
}

TEST(ServerConfigTest, ConfigFileErrorsNameTheLine)
{
    TempDir dir;
    Nobrel::Test::writeFile(dir.file("bad.ini"), "[server]\nroot = x\nbogus = 1\n");
    ServerConfig config;
    std::string error;
    EXPECT_FALSE(config.loadFile(dir.file("bad.ini"), error));
    EXPECT_NE(error.find("bad.ini:3"), std::string::npos) << error;
    Nobrel::Test::writeFile(dir.file("hash.ini"), "[account a]\npassword_hash = not-a-hash\n");
    EXPECT_FALSE(ServerConfig().loadFile(dir.file("hash.ini"), error));
    // A yes/no key with no value is an error wherever it stands, never a default.
    for (const std::string text : {"[server]\nalways_ask_secret =\n", "[faults]\nignore_range =\n"})
    {
        Nobrel::Test::writeFile(dir.file("flag.ini"), text);
        EXPECT_FALSE(ServerConfig().loadFile(dir.file("flag.ini"), error)) << text;
        EXPECT_NE(error.find("flag.ini:2"), std::string::npos) << error;
    }
    // Both spellings are understood in either section, and "Yes" is accepted with its capital.
    Nobrel::Test::writeFile(dir.file("flags.ini"), "[server]\nalways_ask_secret = Yes\n[faults]\nignore_range = off\n");
    ServerConfig flags;
    ASSERT_TRUE(flags.loadFile(dir.file("flags.ini"), error)) << error;
    EXPECT_TRUE(flags.alwaysAskSecret);
    EXPECT_FALSE(flags.faults.ignoreRange);
}

// Gives each recovery test an empty folder and the same account. Stores are local to the test
// bodies, so they are closed before the folder member is removed.
class AccountRecoveryTest : public ::testing::Test
{
protected:
    AccountConfig account()
    {
        AccountConfig config;
        // The name is also the account's folder below the store's root, which is why the tests
        // look for their files under "alice/".
        config.name = "alice";
        config.passwordHash = "unused";
        return config;
    }

    TempDir dir;
};

TEST_F(AccountRecoveryTest, AnInterruptedCommitIsFinishedAtTheNextStart)
{
    std::string error;
    {
        // Opened and closed in its own block, so that the account exists on disk and no store
        // holds it while the files below are planted.
        AccountStore store(account(), dir.path(), std::chrono::seconds(1));
        ASSERT_TRUE(store.open(error)) << error;
    }
    // A commit that saved its records (the empty status of a fresh database is
    // what the journal expects) and stopped before moving the staged file.
    fs::create_directories(dir.file("alice/staging/hostA/d"));
    Nobrel::Test::writeFile(dir.file("alice/staging/hostA/d/f.txt"), "content");
    Nobrel::Test::writeFile(dir.file("alice/files/gone.txt"), "old");
    // Journal paths are relative to the account's folder, and the order of the steps counts: the
    // target folder is made before the file moves into it, and the staging folder is removed last
    // because it holds that file until then.
    CommitJournal journal;
    journal.remove("files/gone.txt");
    journal.makeDir("files/d");
    journal.move("staging/hostA/d/f.txt", "files/d/f.txt", 0);
    // The source of this move does not exist, as if the step had been done before the
    // interruption. Replaying must pass over it and go on, or a journal could not be finished
    // after a partial run.
    journal.move("staging/hostA/already-moved.txt", "files/already-moved.txt", 0);
    // Seen from the account's folder this leads to the file "outside" written below. The step must
    // be ignored without stopping the ones after it.
    journal.remove("../outside");
    journal.remove("staging/hostA");
    journal.expectedStatus = "";
    ASSERT_TRUE(journal.write(dir.file("alice/commit.journal")));
    Nobrel::Test::writeFile(dir.file("outside"), "keep");

    AccountStore store(account(), dir.path(), std::chrono::seconds(1));
    // Opening the store is what carries out the journal; nothing else is called between the
    // planting and the checks.
    ASSERT_TRUE(store.open(error)) << error;
    EXPECT_EQ(Nobrel::Test::readFile(dir.file("alice/files/d/f.txt")), "content");
    EXPECT_FALSE(fs::exists(dir.file("alice/files/gone.txt")));
    EXPECT_FALSE(fs::exists(dir.file("alice/staging/hostA")));
    // A finished journal must be gone, or the next start would replay it over newer files.
    EXPECT_FALSE(fs::exists(dir.file("alice/commit.journal")));
    EXPECT_EQ(Nobrel::Test::readFile(dir.file("outside")), "keep");
}

TEST_F(AccountRecoveryTest, AJournalWhoseRecordsNeverSavedIsDropped)
{
    std::string error;
    {
        AccountStore store(account(), dir.path(), std::chrono::seconds(1));
        ASSERT_TRUE(store.open(error)) << error;
    }
    fs::create_directories(dir.file("alice/staging/hostA"));
    Nobrel::Test::writeFile(dir.file("alice/staging/hostA/f.txt"), "content");
    CommitJournal journal;
    journal.move("staging/hostA/f.txt", "files/f.txt", 0);
    // A fresh database has an empty status, so "hostA=1" tells the store that the records of this
    // commit were never saved. Moving the file anyway would leave content that no record
    // describes.
    journal.expectedStatus = "hostA=1";
    ASSERT_TRUE(journal.write(dir.file("alice/commit.journal")));

    AccountStore store(account(), dir.path(), std::chrono::seconds(1));
    ASSERT_TRUE(store.open(error)) << error;
    EXPECT_FALSE(fs::exists(dir.file("alice/files/f.txt")));
    // Only the journal is dropped; the staged upload stays where it was.
    EXPECT_TRUE(fs::exists(dir.file("alice/staging/hostA/f.txt")));
    EXPECT_FALSE(fs::exists(dir.file("alice/commit.journal")));
}

TEST_F(AccountRecoveryTest, ACommitReplacesAFolderByAFileAndBack)
{
    std::string error;
    AccountStore store(account(), dir.path(), std::chrono::seconds(1));
    ASSERT_TRUE(store.open(error)) << error;
    using Nobrel::Test::makeSyncRecord;
    // The last number rises with each record, and the status given to commit() names the highest
    // one it contains: 2 for the first commit, 4 for the second.
    auto folder = makeSyncRecord("x", 0, 0, "hostA", 1);
    auto child = makeSyncRecord("x/c", 1, 1, "hostA", 2);
    fs::create_directories(dir.file("alice/staging/hostA/x"));
    Nobrel::Test::writeFile(dir.file("alice/staging/hostA/x/c"), "c");
    // The third argument is the status the commit builds on: empty for a new account, then
    // "hostA=2" for the second commit, which is what this one leaves behind.
    auto first = store.commit("hostA", Nobrel::DataSync::DataSyncStatusSet("hostA=2"), {}, {folder, child});
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(Nobrel::Test::readFile(dir.file("alice/files/x/c")), "c");

    // The folder goes with its child; a file of the same path takes its place.
    auto childGone = makeSyncRecord("x/c", 1, 1, "hostA", 3, true);
    // Carries the same path as the folder record from before. No record deletes the folder itself,
    // so the store has to clear it away when this file takes over the path.
    auto file = makeSyncRecord("x", 1, 4, "hostA", 4);
    fs::create_directories(dir.file("alice/staging/hostA"));
    Nobrel::Test::writeFile(dir.file("alice/staging/hostA/x"), "file");
    auto second = store.commit("hostA", Nobrel::DataSync::DataSyncStatusSet("hostA=4"),
                               Nobrel::DataSync::DataSyncStatusSet("hostA=2"), {childGone, file});
    ASSERT_TRUE(second.ok) << second.message;
    EXPECT_EQ(Nobrel::Test::readFile(dir.file("alice/files/x")), "file");
    // Only the 4 bytes of "file" count. If the deleted child's single byte were still included,
    // the total would be 5.
    EXPECT_EQ(store.usedBytes(), 4);
}

} // namespace
