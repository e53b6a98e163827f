/*
 * Starts a real server with a certificate made for the test and logs in to it over HTTPS. Each
 * test gets fresh certificates, starts the server with its own extra arguments and then calls
 * login with a context that either carries a client certificate or does not. The number login
 * returns separates a failed connection from a refused login, which is what the client certificate
 * test relies on.
 */
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include "support/Util.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

using Nobrel::Test::ServerProcess;
using Nobrel::Test::TempDir;

namespace {

class ServerTlsTest : public ::testing::Test
{
protected:
    // The contexts and sessions need Poco's SSL layer, so it is set up before the first test and
    // released after the last.
    static void SetUpTestSuite() { Poco::Net::initializeSSL(); }
    static void TearDownTestSuite() { Poco::Net::uninitializeSSL(); }

    void SetUp() override { ASSERT_TRUE(Nobrel::Test::writeTestCertificates(certs.path())); }

    // A fatal assertion in here ends only this function, not the test that called it.
    void startServer(const std::vector<std::string>& extra)
    {
        server.addAccount("alice", "pw");
        std::vector<std::string> args{"--cert", certs.file("server.pem"), "--key", certs.file("server.key")};
        args.insert(args.end(), extra.begin(), extra.end());
        server.setExtraArgs(args);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        ASSERT_EQ(server.url().rfind("https://", 0), 0u) << server.url();
    }

    /// A client context trusting the test CA, with the test client certificate or without one.
    Poco::Net::Context::Ptr clientContext(bool withCertificate)
    {
        // Empty key and certificate paths mean that no client certificate is offered. The 9 is the
        // longest chain accepted, and false leaves out the system's default CAs, so only the test
        // CA counts.
        return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, withCertificate ? certs.file("client.key") : "",
                                      withCertificate ? certs.file("client.pem") : "", certs.file("ca.pem"),
                                      Poco::Net::Context::VERIFY_RELAXED, 9, false);
    }

    /// POSTs a profile login; the status, or 0 when the connection failed.
    int login(const Poco::Net::Context::Ptr& context, Poco::Net::HTTPResponse& response)
    {
        try
        {
            Poco::Net::HTTPSClientSession session(server.host(), static_cast<Poco::UInt16>(server.port()), context);
            session.setTimeout(Poco::Timespan(10, 0));
            std::string body = "profile=alice&safemode=0&autologin=0&password=" + Nobrel::Util::getSHA1Hash("pw");
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/core/loginprofile",
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            request.setContentType("application/x-www-form-urlencoded");
            request.setContentLength(static_cast<std::streamsize>(body.size()));
            session.sendRequest(request) << body;
            std::string answer;
            Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
            // Gives -1 when the server answered but did not accept the login, so that 0 stays
            // reserved for connection errors.
            return answer.find("<result>1</result>") != std::string::npos ? static_cast<int>(response.getStatus()) : -1;
        }
        catch (const Poco::Exception& e)
        {
            lastError = e.displayText();
            return 0;
        }
    }

    // Declared before server and therefore destroyed after it, so the key files outlast the
    // process that was given them.
    TempDir certs;
    ServerProcess server;
    std::string lastError;
};

TEST_F(ServerTlsTest, LoginOverHttpsSetsASecureCookie)
{
    startServer({});
    Poco::Net::HTTPResponse response;
    EXPECT_EQ(login(clientContext(false), response), 200);
    // The search is case-sensitive and expects the attribute in lower case.
    EXPECT_NE(response.get("Set-Cookie", "").find("secure"), std::string::npos) << response.get("Set-Cookie", "");
}

TEST_F(ServerTlsTest, ClientCertificateIsRequiredWhenACaIsConfigured)
{
    startServer({"--client-ca", certs.file("ca.pem")});
    Poco::Net::HTTPResponse response;
    // Expects 0, not -1: the connection itself must fail, before any login answer. The second
    // login shows that the same server does accept a client with the certificate.
    EXPECT_EQ(login(clientContext(false), response), 0);
    EXPECT_EQ(login(clientContext(true), response), 200) << lastError << "\n" << server.logText();
}

} // namespace
