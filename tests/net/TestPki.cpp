/*
 * Builds throwaway certificates by running the openssl command in a folder, then wraps the
 * resulting files in Poco server contexts. create has to succeed first, because the path functions
 * only join names and the contexts load the files. The file names in the commands and in the path
 * functions must stay in step.
 */
#include "tests/net/TestPki.h"

#include "tests/support/TempDir.h"

#include <cstdlib>
#include <vector>

namespace Nobrel::Test {

namespace {

// The shell changes into the folder first, so the commands can use bare file names and the log
// lands there too. The folder is put in single quotes and so must not contain one itself. The log
// is appended to, so the error text also shows the output of earlier commands.
bool run(const std::string& folder, const std::string& command, std::string& error)
{
    const std::string line = "cd '" + folder + "' && " + command + " >>openssl.log 2>&1";
    if (std::system(line.c_str()) != 0)
    {
        error = "failed: " + command + "\n" + readFile(folder + "/openssl.log");
        return false;
    }
    return true;
}

// Shared options for a new P-256 key. It has no space at either end, so the callers add them.
const char* const kKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";

} // namespace

// Goes unquoted into a shell command in create, so it must stay free of characters special to the
// shell.
std::string TestPki::passphrase()
{
    return "wqzrtp";
}

bool TestPki::create(const std::string& folder, std::string& error)
{
    writeFile(folder + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    writeFile(folder + "/client.ext", "extendedKeyUsage=clientAuth\n");
    // Order matters: ca.key and ca.pem must exist before the two signing steps, and each request
    // before its signing. The client key is made without -nodes, which is what leaves it
    // encrypted. The rogue certificate carries the same names as the server's, so a client can
    // reject it only for lacking the CA's signature.
    const std::vector<std::string> commands = {
        std::string("openssl req -x509 ") + kKey + " -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Nobrel Test CA'",
        std::string("openssl req ") + kKey + " -nodes -keyout server.key -out server.csr -subj '/CN=localhost'",
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext",
        std::string("openssl req ") + kKey + " -keyout client.key -passout pass:" + passphrase() +
            " -out client.csr -subj '/CN=Nobrel Test Client'",
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 "
        "-extfile client.ext",
        std::string("openssl req -x509 ") + kKey +
            " -nodes -keyout rogue.key -out rogue.pem -days 2 -subj '/CN=localhost' "
            "-addext subjectAltName=IP:127.0.0.1,DNS:localhost",
    };
    for (const std::string& command : commands)
    {
        if (!run(folder, command, error))
            return false;
    }
    writeFile(clientBundleFile(folder), readFile(folder + "/client.pem") + readFile(folder + "/client.key"));
    return true;
}

std::string TestPki::caFile(const std::string& folder)
{
    return folder + "/ca.pem";
}

std::string TestPki::serverCertFile(const std::string& folder)
{
    return folder + "/server.pem";
}

std::string TestPki::serverKeyFile(const std::string& folder)
{
    return folder + "/server.key";
}

std::string TestPki::rogueCertFile(const std::string& folder)
{
    return folder + "/rogue.pem";
}

std::string TestPki::rogueKeyFile(const std::string& folder)
{
    return folder + "/rogue.key";
}

std::string TestPki::clientBundleFile(const std::string& folder)
{
    return folder + "/clientbundle.pem";
}

Poco::Net::Context::Ptr TestPki::serverContext(const std::string& folder, bool requireClientCert)
{
    // Poco takes the key file before the certificate file. VERIFY_STRICT makes the handshake fail
    // when the client presents no certificate; VERIFY_NONE does not ask for one.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::SERVER_USE, serverKeyFile(folder), serverCertFile(folder), caFile(folder),
        requireClientCert ? Poco::Net::Context::VERIFY_STRICT : Poco::Net::Context::VERIFY_NONE);
    // The CA check is the point; Poco would also match the client certificate's
    // name against the client's address.
    context->enableExtendedCertificateVerification(false);
    return context;
}

Poco::Net::Context::Ptr TestPki::rogueServerContext(const std::string& folder)
{
    return new Poco::Net::Context(Poco::Net::Context::SERVER_USE, rogueKeyFile(folder), rogueCertFile(folder), "",
                                  Poco::Net::Context::VERIFY_NONE);
}

} // namespace Nobrel::Test
