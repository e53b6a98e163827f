#pragma once

#include <Poco/Net/Context.h>

#include <string>

namespace Nobrel::Test {

/// A test PKI made with the openssl command in a folder: a CA, a server
/// certificate it issued for 127.0.0.1/localhost, a client certificate it issued
/// whose key is encrypted with passphrase(), and a self-signed server certificate
/// that no CA vouches for.
class TestPki
{
public:
    /// Generates everything into folder. False with error set when openssl fails.
    static bool create(const std::string& folder, std::string& error);

    static std::string passphrase();

    /// CA certificate (PEM).
    static std::string caFile(const std::string& folder);
    static std::string serverCertFile(const std::string& folder);
    static std::string serverKeyFile(const std::string& folder);
    static std::string rogueCertFile(const std::string& folder);
    static std::string rogueKeyFile(const std::string& folder);
    /// Client certificate followed by its encrypted key, as "clientcert.pem" wants it.
    static std::string clientBundleFile(const std::string& folder);

    /// Server context with the CA-issued certificate; with requireClientCert the
    /// handshake needs a client certificate issued by the CA.
    static Poco::Net::Context::Ptr serverContext(const std::string& folder, bool requireClientCert = false);
    /// Server context with the self-signed certificate.
    static Poco::Net::Context::Ptr rogueServerContext(const std::string& folder);
};

} // namespace Nobrel::Test
