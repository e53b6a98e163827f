/*
 * Runs NobrelConnector against a real server process and checks both ends: the connector's results
 * and log lines, and the files under the server's root folder. The fixture starts the server with
 * fixed accounts, logs in as alice and places or reads files on disk directly, so that a transfer
 * is judged by its bytes and not by its return value alone. start() has to come first, because the
 * port and thus the URL belong to the running process. The TLS fixture adds throwaway certificates
 * and has to set up the connector's shared client context before a login.
 */
#include "net/NobrelConnector.h"
#include "tests/support/TestSettings.h"
#include "tests/net/LogCapture.h"
#include "tests/net/TestPki.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPRequest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using Nobrel::NobrelConnector;
using Nobrel::RecordList;
using Nobrel::SyncSettings;
using Nobrel::Test::LogCapture;
using Nobrel::Test::readFile;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::TempDir;
using Nobrel::Test::TestPki;
using Nobrel::Test::writeFile;
using Poco::Message;

namespace {

// Makes repeatable binary content: the same size and seed give the same bytes, and a shorter text
// is a prefix of a longer one. Bytes that vary make a piece written at a wrong offset show up,
// which a constant filling would hide.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string text(size, '\0');
    unsigned state = seed;
    for (char& c : text)
    {
        // Unsigned arithmetic wraps, which is intended. The byte is taken from bits 16 to 23,
        // since the low bits of such a generator repeat after a few steps. With 32-bit unsigned,
        // seed 5 gives the state 1222621274 and the first byte 0xDF.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return text;
}

SyncSettings config(std::map<std::string, std::string> fields)
{
    return Nobrel::Test::settingsFrom(fields);
}

/// A running nobrel-server with the main profile "alice" (password "pw1"), the
/// guest account "bob" ("pw2"), and "carol" ("pw3") whose secret question is
/// asked on every login.
class NobrelConnectorServerTest : public ::testing::Test
{
protected:
    // Adds the accounts and starts the given process, or the fixture's own when none is given. It
    // returns void because ASSERT_TRUE cannot be used in a function that returns a value.
    void start(std::vector<std::string> extraArgs = {}, ServerProcess* process = nullptr)
    {
        ServerProcess& target = process ? *process : server;
        target.addAccount("alice", "pw1");
        target.addAccount("bob", "pw2");
        ServerProcess::Account carol;
        carol.name = "carol";
        carol.password = "pw3";
        carol.secretQuestion = "Name of the first pet?";
        carol.secretAnswer = "Rex";
        target.addAccount(carol);
        extraArgs.push_back("--always-ask-secret");
        target.setExtraArgs(extraArgs);
        std::string error;
        ASSERT_TRUE(target.start(&error)) << error;
    }

    // Uses EXPECT because the function returns a value. A failed login is therefore reported but
    // still hands the connector back, so a test that depends on the session may want to assert
    // isLoggedIn itself.
    std::unique_ptr<NobrelConnector> loggedIn(const std::string& url)
    {
        auto connector = std::make_unique<NobrelConnector>(
            config({{"url", url}, {"profile", "alice"}, {"password", "pw1"}, {"os", "NOBREL_LINUX"}}), false);
        EXPECT_TRUE(connector->Authenticate(false));
        return connector;
    }

    /// Puts content into alice's committed tree, as a finished sync would.
    void commitFile(const std::string& relativePath, const std::string& content)
    {
        const std::filesystem::path path = std::filesystem::path(server.root()) / "alice" / "files" / relativePath;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path.string(), content);
    }

    // Gives the place on disk where a file uploaded to "staging/<clientId>/..." ends up, inside
    // alice's tree.
    std::string stagedFile(const std::string& clientId, const std::string& relativePath)
    {
        return (std::filesystem::path(server.root()) / "alice" / "staging" / clientId / relativePath).string();
    }

    ServerProcess server;
    TempDir local;
};

// ---------------------------------------------------------------------------
// Logins

TEST_F(NobrelConnectorServerTest, EachLoginKind)
{
    start();
    // Carol's right password and answer still fail in the last row: alice is the main profile, so
    // carol takes the guest path, and there the login is refused instead of leading to a question.
    const struct
    {
        const char* name;
        std::map<std::string, std::string> fields;
        bool loggedIn;
        bool failed;
    } cases[] = {
        {"main profile", {{"profile", "alice"}, {"password", "pw1"}}, true, false},
        {"main profile, stored digest", {{"profile", "alice"}, {"sha1password", NobrelConnector::sha1Hex("pw1")}},
         true, false},
        {"main profile, wrong password", {{"profile", "alice"}, {"password", "nope"}}, false, true},
        {"guest", {{"profile", "bob"}, {"password", "pw2"}}, true, false},
        {"guest, wrong password", {{"profile", "bob"}, {"password", "nope"}}, false, true},
        {"secret question", {{"profile", "carol"}, {"password", "pw3"}, {"remoteans", "Rex"}}, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto fields = c.fields;
        fields["url"] = server.url();
        NobrelConnector connector(config(fields), false);
        EXPECT_EQ(connector.Authenticate(false), c.loggedIn);
        EXPECT_EQ(connector.isLoggedIn(), c.loggedIn);
        EXPECT_EQ(connector.hasLoginFailed(), c.failed);
    }
}

TEST_F(NobrelConnectorServerTest, TheSecretQuestionOfTheMainProfile)
{
    // Carol is the main profile here, so her login is a profile login that the
    // server answers with the question.
    ServerProcess own;
    ServerProcess::Account carol;
    carol.name = "carol";
    carol.password = "pw3";
    carol.secretQuestion = "Name of the first pet?";
    carol.secretAnswer = "Rex";
    own.addAccount(carol);
    own.setExtraArgs({"--always-ask-secret"});
    std::string error;
    ASSERT_TRUE(own.start(&error)) << error;

    // The first pair spells out its type so that the element type of the list can be deduced; the
    // second may then be a bare brace pair.
    for (const auto& [answer, expected] : {std::pair<std::string, bool>{"Rex", true}, {"Max", false}})
    {
        SCOPED_TRACE(answer);
        LogCapture log;
        NobrelConnector connector(
            config({{"url", own.url()}, {"profile", "carol"}, {"password", "pw3"}, {"remoteans", answer}}), false);
        EXPECT_EQ(connector.Authenticate(false), expected);
        EXPECT_EQ(connector.hasLoginFailed(), !expected);
        EXPECT_TRUE(log.has(Message::PRIO_TRACE, "Nobrel::NobrelConnector::doRemoteLogin"));
        // Holds for the wrong answer as well: neither must appear in the log in clear text.
        EXPECT_EQ(log.all().find(answer), std::string::npos);
    }
}

TEST_F(NobrelConnectorServerTest, ALanRedirectMovesTheLoginToTheDirectAddress)
{
    ServerProcess lan;
    // Has to run before the other server starts, because its URL is an argument of that start.
    // Both get the same accounts, so the credentials are valid after the redirect.
    start({}, &lan);
    start({"--lan-url", lan.url()});
    NobrelConnector connector(config({{"url", server.url()}, {"profile", "alice"}, {"password", "pw1"}}), false);
    ASSERT_TRUE(connector.Authenticate(false));
    EXPECT_EQ(connector.getBaseUrl(), lan.url());
    // The session lives on the LAN server: a download there works.
    const std::filesystem::path file = std::filesystem::path(lan.root()) / "alice" / "files" / "a.txt";
    std::filesystem::create_directories(file.parent_path());
    writeFile(file.string(), "direct");
    // The file exists under the LAN server's root alone, so the download can succeed only there.
    EXPECT_TRUE(connector.downloadFile("files/a.txt", "a.txt", local.file("a.txt"), "sync", -1, -1));
    EXPECT_EQ(readFile(local.file("a.txt")), "direct");
}

// ---------------------------------------------------------------------------
// Transfers

TEST_F(NobrelConnectorServerTest, ARangedDownloadAtAnOffsetCompletesThePartialFile)
{
    start();
    auto connector = loggedIn(server.url());
    const std::string content = pattern(300000, 5);
    commitFile("docs/report.bin", content);
    const std::string target = local.file("report.bin");
    writeFile(target, content.substr(0, 1000));
    // The local file holds bytes 0 to 999, so the offset 1000 names the first missing byte. The -1
    // after it leaves the end of the range open.
    EXPECT_TRUE(connector->downloadFile("files/docs/report.bin", "report.bin", target, "sync", 1000, -1));
    EXPECT_EQ(readFile(target), content);

    // A whole download replaces whatever is there.
    writeFile(target, std::string(400000, 'x'));
    EXPECT_TRUE(connector->downloadFile("files/docs/report.bin", "report.bin", target, "sync", -1, -1));
    EXPECT_EQ(readFile(target), content);

    LogCapture log;
    EXPECT_FALSE(connector->downloadFile("files/docs/missing.bin", "missing.bin", local.file("m"), "sync", -1, -1));
    EXPECT_TRUE(log.has(Message::PRIO_ERROR, "Nobrel::NobrelConnector::downloadFile : Bad HTTP Status"));
}

TEST_F(NobrelConnectorServerTest, AServerIgnoringRangeAppendsTheWholeFile)
{
    start({"--fault-ignore-range"});
    auto connector = loggedIn(server.url());
    const std::string content = pattern(5000, 9);
    commitFile("f.bin", content);
    writeFile(local.file("f.bin"), content.substr(0, 1000));
    // The connector returns true here and adds what it receives to the end: 1000 old bytes plus
    // all 5000 make 6000.
    EXPECT_TRUE(connector->downloadFile("files/f.bin", "f.bin", local.file("f.bin"), "sync", 1000, -1));
    // The size check of the caller catches this and downloads in full.
    EXPECT_EQ(readFile(local.file("f.bin")), content.substr(0, 1000) + content);
}

TEST_F(NobrelConnectorServerTest, ACutDownloadReportsFailureAndKeepsWhatArrived)
{
    // One cut is allowed, so the first download breaks off and the second runs to its end.
    start({"--fault-cut-after", "70000", "--fault-cut-times", "1"});
    auto connector = loggedIn(server.url());
    const std::string content = pattern(200000, 4);
    commitFile("big.bin", content);
    const std::string target = local.file("big.bin");
    EXPECT_FALSE(connector->downloadFile("files/big.bin", "big.bin", target, "sync", -1, -1));
    const std::string partial = readFile(target);
    // The exact length that arrives is left open. What matters for resuming is that the file is a
    // true prefix and shorter than the whole.
    EXPECT_EQ(partial, content.substr(0, partial.size()));
    EXPECT_LT(partial.size(), content.size());
    // The next attempt resumes from what is there.
    EXPECT_TRUE(connector->downloadFile("files/big.bin", "big.bin", target, "sync",
                                        static_cast<std::int64_t>(partial.size()), -1));
    EXPECT_EQ(readFile(target), content);
}

TEST_F(NobrelConnectorServerTest, AnUploadFromAnOffsetCompletesTheStagedFile)
{
    start();
    auto connector = loggedIn(server.url());
    const std::string content = pattern(5000, 13);
    // uploadFile takes the remote folder and uses the local file's own name, so both versions must
    // be called report.bin and need separate folders.
    TempDir earlier;
    writeFile(earlier.file("report.bin"), content.substr(0, 2000));
    writeFile(local.file("report.bin"), content);

    LogCapture log;
    EXPECT_TRUE(connector->uploadFile("staging/laptop1/docs", earlier.file("report.bin"), "sync", -1));
    EXPECT_EQ(readFile(stagedFile("laptop1", "docs/report.bin")), content.substr(0, 2000));
    // The resume sends the server's last byte again and the rest after it.
    EXPECT_TRUE(connector->uploadFile("staging/laptop1/docs", local.file("report.bin"), "sync", 1999));
    EXPECT_EQ(readFile(stagedFile("laptop1", "docs/report.bin")), content);
    EXPECT_EQ(log.count(Message::PRIO_INFORMATION, " uploaded successfully "), 2);
    EXPECT_EQ(log.count(Message::PRIO_DEBUG, "Succeeded"), 2);
}

TEST_F(NobrelConnectorServerTest, ARefusedUploadLogsTheServersReason)
{
    start();
    auto connector = loggedIn(server.url());
    writeFile(local.file("a.txt"), "abc");
    LogCapture log;
    // The target lies outside the staging area. The refusal is logged in two lines, first the HTTP
    // status and then the reason taken from the server's answer.
    EXPECT_FALSE(connector->uploadFile("files/outside", local.file("a.txt"), "sync", -1));
    EXPECT_TRUE(log.has(Message::PRIO_ERROR, "Nobrel::NobrelConnector::uploadFile : Bad HTTP Status : 400 : "));
    EXPECT_TRUE(log.has(Message::PRIO_ERROR, "Nobrel::NobrelConnector::uploadFile :  badpath ")) << log.all();
}

TEST_F(NobrelConnectorServerTest, WithoutASessionTheServerRefusesTransfers)
{
    start({"--session-expiry", "0.001"});
    auto connector = loggedIn(server.url());
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the session lapses
    // The file does exist, so the refused download below is due to the lapsed session and not to a
    // missing file.
    commitFile("a.txt", "abc");
    LogCapture log;
    EXPECT_FALSE(connector->downloadFile("files/a.txt", "a.txt", local.file("a.txt"), "sync", -1, -1));
    EXPECT_TRUE(log.has(Message::PRIO_ERROR, "Nobrel::NobrelConnector::downloadFile : Invalid Credentials"))
        << log.all();
    // A refused transfer does not reset the login state, so isLoggedIn says that a login succeeded
    // and not that the server still accepts the session.
    EXPECT_TRUE(connector->isLoggedIn());
}

// ---------------------------------------------------------------------------
// HTTPS

class NobrelConnectorServerTlsTest : public NobrelConnectorServerTest
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(TestPki::create(pki.path(), error)) << error;
        // The passphrase is static and shared by all connectors in the process, so it is cleared
        // before and after each test to keep one test from influencing the next.
        NobrelConnector::setClientKeyPassphrase("");
    }

    void TearDown() override { NobrelConnector::setClientKeyPassphrase(""); }

    // Puts the test CA under the name the connector looks for and loads the folder. A client
    // certificate and its passphrase have to be in place before this call, since it reads them
    // too.
    void trustTestCa()
    {
        Poco::File(TestPki::caFile(pki.path())).copyTo(clientFolder.file("clientca.pem"));
        ASSERT_TRUE(NobrelConnector::initializeClientSSL(clientFolder.path()));
    }

    TempDir pki;
    TempDir clientFolder;
};

TEST_F(NobrelConnectorServerTlsTest, ALoginAndATransferOverHttpsWithTheTestCa)
{
    start({"--cert", TestPki::serverCertFile(pki.path()), "--key", TestPki::serverKeyFile(pki.path())});
    ASSERT_EQ(server.url().rfind("https://", 0), 0u);
    trustTestCa();
    auto connector = loggedIn(server.url());
    ASSERT_TRUE(connector->isLoggedIn());
    commitFile("t.bin", pattern(20000, 2));
    // No local file exists, yet the download starts at 500. The bytes must land at their own
    // offset, so the comparison skips the first 500, which were not requested.
    EXPECT_TRUE(connector->downloadFile("files/t.bin", "t.bin", local.file("t.bin"), "sync", 500, -1));
    EXPECT_EQ(readFile(local.file("t.bin")).substr(500), pattern(20000, 2).substr(500));
}

TEST_F(NobrelConnectorServerTlsTest, ACertificateThatFailsVerificationEndsTheHandshake)
{
    // The server presents the rogue certificate while the client trusts the test CA, so the
    // handshake fails before any credentials are sent. That is no refused login, and
    // hasLoginFailed stays false.
    start({"--cert", TestPki::rogueCertFile(pki.path()), "--key", TestPki::rogueKeyFile(pki.path())});
    trustTestCa();
    LogCapture log;
    NobrelConnector connector(config({{"url", server.url()}, {"profile", "alice"}, {"password", "pw1"}}), false);
    EXPECT_FALSE(connector.Authenticate(false));
    EXPECT_FALSE(connector.isLoggedIn());
    EXPECT_FALSE(connector.hasLoginFailed());
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "certificate verify failed"), 1) << log.all();
}

TEST_F(NobrelConnectorServerTlsTest, AServerThatDemandsAClientCertificateGetsTheEncryptedOne)
{
    start({"--cert", TestPki::serverCertFile(pki.path()), "--key", TestPki::serverKeyFile(pki.path()), "--client-ca",
           TestPki::caFile(pki.path())});
    Poco::File(TestPki::clientBundleFile(pki.path())).copyTo(clientFolder.file("clientcert.pem"));
    // Set before trustTestCa, because the key in the bundle is encrypted and is read when the
    // context is built.
    NobrelConnector::setClientKeyPassphrase(TestPki::passphrase());
    trustTestCa();
    auto connector = loggedIn(server.url());
    EXPECT_TRUE(connector->isLoggedIn());

    // Without the certificate the server refuses the handshake.
    Poco::File(clientFolder.file("clientcert.pem")).remove();
    // Deleting the file is not enough: the context still holds the loaded certificate until it is
    // built again from the folder.
    ASSERT_TRUE(NobrelConnector::initializeClientSSL(clientFolder.path()));
    NobrelConnector other(config({{"url", server.url()}, {"profile", "alice"}, {"password", "pw1"}}), false);
    EXPECT_FALSE(other.Authenticate(false));
}

} // namespace
