/*
 * Logs in over HTTPS to a scripted server to check which server certificates the connector accepts
 * and when it can present one of its own. Each test puts the PEM files it wants into a fresh
 * client folder, calls initializeClientSSL on that folder, and only then builds a connector and
 * logs in. The order matters because the TLS setup and the pass phrase are static on the connector
 * class and not passed to the connector. Recorded requests and captured log lines then show how
 * far a refused login got.
 */
#include "net/NobrelConnector.h"
#include "tests/support/TestSettings.h"
#include "tests/net/HttpFixture.h"
#include "tests/net/LogCapture.h"
#include "tests/net/TestPki.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

using Nobrel::NobrelConnector;
using Nobrel::RecordList;
using Nobrel::Test::commandXml;
using Nobrel::Test::HttpFixture;
using Nobrel::Test::LogCapture;
using Nobrel::Test::reply;
using Nobrel::Test::TempDir;
using Nobrel::Test::TestPki;
using Poco::Message;

namespace {

/// A PKI for the whole suite, and a fresh client folder (where "clientca.pem"
/// and "clientcert.pem" go) for each test.
class NobrelConnectorTlsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        pki = new TempDir;
        std::string error;
        // A failure is only printed and remembered here; SetUp turns it into a failure of each
        // test.
        created = TestPki::create(pki->path(), error);
        if (!created)
            std::cerr << error << std::endl;
    }

    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }

    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with
        // missing certificates.
        ASSERT_TRUE(created);
        NobrelConnector::setClientKeyPassphrase("");
    }

    // The pass phrase is static and outlives the fixture, so without this reset the "wrongpw" of
    // one test would still be set after it.
    void TearDown() override { NobrelConnector::setClientKeyPassphrase(""); }

    std::string pkiPath() const { return pki->path(); }
    void installCa() { Poco::File(TestPki::caFile(pkiPath())).copyTo(client.file("clientca.pem")); }
    void installClientCertificate()
    {
        Poco::File(TestPki::clientBundleFile(pkiPath())).copyTo(client.file("clientcert.pem"));
    }

    // With these handlers in place a login succeeds once the connection stands, so a false from
    // login() points to the TLS handshake.
    static void serveLogin(HttpFixture& http)
    {
        http.on("/", reply("start page"));
        http.on("/core/getauthenticationinfo", reply("<r><info><profile>alice</profile></info></r>"));
        http.on("/core/loginprofile", reply(commandXml("1", "")));
    }

    static bool login(const std::string& url)
    {
        NobrelConnector connector(Nobrel::Test::settingsFrom({{"url", url}, {"profile", "alice"}, {"password", "pw"}}),
                                  false);
        return connector.Authenticate(false);
    }

    // Static because googletest builds a new fixture object for each test, while the certificates
    // have to outlast them all.
    static TempDir* pki;
    static bool created;
    TempDir client;
};

TempDir* NobrelConnectorTlsTest::pki = nullptr;
bool NobrelConnectorTlsTest::created = false;

TEST_F(NobrelConnectorTlsTest, AServerVouchedForByTheCaListIsReached)
{
    installCa();
    EXPECT_TRUE(NobrelConnector::initializeClientSSL(client.path()));
    HttpFixture https(TestPki::serverContext(pkiPath()));
    serveLogin(https);
    EXPECT_TRUE(login(https.url()));
    // The scheme is compared after the URL parser lowered it.
    std::string upper = https.url();
    upper.replace(0, 5, "HTTPS");
    EXPECT_TRUE(login(upper));
    // One request from each login, which proves that the upper-case URL reached the server too.
    EXPECT_EQ(https.requestsTo("/core/loginprofile").size(), 2u);
}

TEST_F(NobrelConnectorTlsTest, ACertificateThatFailsVerificationEndsTheHandshake)
{
    installCa();
    ASSERT_TRUE(NobrelConnector::initializeClientSSL(client.path()));
    HttpFixture rogue(TestPki::rogueServerContext(pkiPath()));
    serveLogin(rogue);
    // Started after the setup, so the count below covers the login alone.
    LogCapture log;
    EXPECT_FALSE(login(rogue.url()));
    EXPECT_TRUE(rogue.requests().empty()); // not one HTTP request got through
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "certificate verify failed"), 1) << log.all();
}

TEST_F(NobrelConnectorTlsTest, WithoutClientCaTheSystemCasDecide)
{
    // The test CA is in no system store, so its server is refused too.
    LogCapture log;
    EXPECT_TRUE(NobrelConnector::initializeClientSSL(client.path()));
    EXPECT_EQ(log.count(Message::PRIO_INFORMATION, "not found, trusting the system's CAs"), 1);
    HttpFixture https(TestPki::serverContext(pkiPath()));
    serveLogin(https);
    EXPECT_FALSE(login(https.url()));
    EXPECT_TRUE(https.requests().empty());
}

TEST_F(NobrelConnectorTlsTest, AnUnreadableCaListTrustsNothing)
{
    // The file exists but holds no usable certificate. Unlike a missing file, this makes the setup
    // return false.
    Nobrel::Test::writeFile(client.file("clientca.pem"), "-----BEGIN CERTIFICATE-----\ngarbage\n");
    LogCapture log;
    EXPECT_FALSE(NobrelConnector::initializeClientSSL(client.path()));
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "No CA trusted"), 1) << log.all();
    HttpFixture https(TestPki::serverContext(pkiPath()));
    serveLogin(https);
    EXPECT_FALSE(login(https.url()));
    EXPECT_TRUE(https.requests().empty());
}

TEST_F(NobrelConnectorTlsTest, TheClientCertificateIsOpenedWithThePassphraseSetting)
{
    installCa();
    installClientCertificate();
    HttpFixture strict(TestPki::serverContext(pkiPath(), true));
    serveLogin(strict);

    // Without the pass phrase the key cannot be opened: the client goes on
    // without a certificate, and a server that demands one refuses it.
    {
        LogCapture log;
        EXPECT_FALSE(NobrelConnector::initializeClientSSL(client.path()));
        EXPECT_EQ(log.count(Message::PRIO_WARNING, "No client certificate in use"), 1) << log.all();
        EXPECT_FALSE(login(strict.url()));
    }
    {
        LogCapture log;
        // Must come before initializeClientSSL, which opens the key with it.
        NobrelConnector::setClientKeyPassphrase(TestPki::passphrase());
        EXPECT_TRUE(NobrelConnector::initializeClientSSL(client.path())) << log.all();
        EXPECT_TRUE(login(strict.url())) << log.all();
        EXPECT_EQ(log.all().find(TestPki::passphrase()), std::string::npos);
    }
    {
        LogCapture log;
        // The block before loaded a working certificate, so the refused login also shows that a
        // failed setup does not leave the earlier one in use.
        NobrelConnector::setClientKeyPassphrase("wrongpw");
        EXPECT_FALSE(NobrelConnector::initializeClientSSL(client.path()));
        EXPECT_FALSE(login(strict.url()));
        EXPECT_EQ(log.all().find("wrongpw"), std::string::npos);
    }
}

TEST_F(NobrelConnectorTlsTest, WithoutClientCertificateAServerThatAsksForNoneIsReached)
{
    installCa();
    // A missing clientcert.pem still counts as success, unlike one that cannot be opened.
    EXPECT_TRUE(NobrelConnector::initializeClientSSL(client.path()));
    HttpFixture https(TestPki::serverContext(pkiPath()));
    serveLogin(https);
    EXPECT_TRUE(login(https.url()));
    // Same client setup as above; only the server's demand for a certificate differs, so that
    // alone explains the refusal.
    HttpFixture strict(TestPki::serverContext(pkiPath(), true));
    serveLogin(strict);
    EXPECT_FALSE(login(strict.url()));
}

} // namespace
