#include "net/NobrelConnector.h"

#include "net/BoundedReader.h"
#include "net/DeadlineSession.h"
#include "net/RateLimiter.h"
#include "net/NobrelConnectorCertificateHandler.h"
#include "net/NobrelConnectorClientPrivateKeyResponseHandler.h"
#include "platform/SystemCertificates.h"
#include "support/Util.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/FTPStreamFactory.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <mutex>

namespace Nobrel {

namespace {

const char* const kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
const char* const kClientCertificateFile = "clientcert.pem";
const char* const kClientCaFile = "clientca.pem";

std::atomic<bool> factoriesRegistered{false};

std::mutex passphraseMutex;
std::string clientKeyPassphrase;

std::string currentPassphrase()
{
    std::lock_guard<std::mutex> lock(passphraseMutex);
    return clientKeyPassphrase;
}

Poco::Logger& rootLogger()
{
    return Poco::Logger::get("root");
}

/// True when the PEM file also carries a private key (plain or encrypted), so
/// that the client certificate can be used without a separate key file.
bool holdsPrivateKey(const std::string& path)
{
    try
    {
        Poco::FileInputStream in(path);
        std::string line;
        while (std::getline(in, line))
        {
            if (line.rfind("-----BEGIN ", 0) == 0 && line.find("PRIVATE KEY-----") != std::string::npos)
                return true;
        }
    }
    catch (const Poco::Exception& e)
    {
        rootLogger().error("Nobrel::NobrelConnector::initializeClientSSL : " + e.displayText());
    }
    return false;
}

/// The system's own roots where OpenSSL does not find them by itself (Windows).
void addSystemRoots(Poco::Net::Context& context)
{
    X509_STORE* store = SSL_CTX_get_cert_store(context.sslContext());
    for (const std::string& der : Platform::systemRootCertificates())
    {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
        if (!certificate)
            continue;
        X509_STORE_add_cert(store, certificate); // a duplicate is no error worth a word
        X509_free(certificate);
    }
}

Poco::Net::Context::Ptr tryContext(const Poco::Net::Context::Params& params, const std::string& what)
{
    try
    {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, params);
        context->disableProtocols(Poco::Net::Context::PROTO_SSLV2 | Poco::Net::Context::PROTO_SSLV3 |
                                  Poco::Net::Context::PROTO_TLSV1 | Poco::Net::Context::PROTO_TLSV1_1);
        if (params.loadDefaultCAs)
            addSystemRoots(*context);
        return context;
    }
    catch (const Poco::Exception& e)
    {
        rootLogger().error("Nobrel::NobrelConnector::initializeClientSSL : Cannot use " + what + " : " +
                           e.displayText());
    }
    return {};
}

} // namespace

NobrelConnector::NobrelConnector(const SyncSettings& settings, bool registerFactories) : NobrelConnector(registerFactories)
{
    _settings = settings;
    if (settings.uploadLimit > 0)
        _uploadLimiter = std::make_unique<RateLimiter>(settings.uploadLimit);
    if (settings.downloadLimit > 0)
        _downloadLimiter = std::make_unique<RateLimiter>(settings.downloadLimit);
}

void NobrelConnector::setCancelFlag(const std::atomic<bool>* cancel)
{
    _cancel = cancel;
}

NobrelConnector::NobrelConnector(bool registerFactories)
{
    if (registerFactories && !factoriesRegistered.exchange(true))
    {
        Poco::Net::HTTPStreamFactory::registerFactory();
        Poco::Net::FTPStreamFactory::registerFactory();
    }
}

NobrelConnector::~NobrelConnector()
{
    rootLogger().trace("Nobrel::NobrelConnector::~NobrelConnector");
}

bool NobrelConnector::initializeClientSSL()
{
    return initializeClientSSL(Poco::Path::current());
}

bool NobrelConnector::initializeClientSSL(const std::string& folder)
{
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> keyHandler =
        new NobrelConnectorClientPrivateKeyResponseHandler(currentPassphrase());
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler = new NobrelConnectorCertificateHandler;

    const std::string certificatePath = Poco::Path(Poco::Path::forDirectory(folder), kClientCertificateFile).toString();
    const std::string caPath = Poco::Path(Poco::Path::forDirectory(folder), kClientCaFile).toString();

    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = 9;
    params.cipherList = kCipherList;
    params.loadDefaultCAs = false;
    if (Poco::File(caPath).exists())
    {
        params.caLocation = caPath;
    }
    else
    {
        // Without a deployed CA list the client still reaches servers with a
        // publicly trusted certificate.
        params.loadDefaultCAs = true;
        rootLogger().information("Nobrel::NobrelConnector::initializeClientSSL : " + caPath +
                                 " not found, trusting the system's CAs");
    }
    bool withCertificate = false;
    if (Poco::File(certificatePath).exists())
    {
        withCertificate = true;
        params.certificateFile = certificatePath;
        if (holdsPrivateKey(certificatePath))
            params.privateKeyFile = certificatePath;
    }

    bool complete = true;
    Poco::Net::Context::Ptr context = tryContext(params, withCertificate ? certificatePath + " and the CAs" : "the CAs");
    if (!context && withCertificate)
    {
        complete = false;
        Poco::Net::Context::Params withoutCertificate = params;
        withoutCertificate.certificateFile.clear();
        withoutCertificate.privateKeyFile.clear();
        context = tryContext(withoutCertificate, "the CAs without client certificate");
        if (context)
            rootLogger().warning("Nobrel::NobrelConnector::initializeClientSSL : No client certificate in use");
    }
    if (!context)
    {
        // The CA list itself is broken: trust nothing rather than everything, so
        // every HTTPS request fails verification until the file is repaired.
        complete = false;
        Poco::Net::Context::Params noTrust = params;
        noTrust.caLocation.clear();
        noTrust.loadDefaultCAs = false;
        context = withCertificate ? tryContext(noTrust, certificatePath + " without CAs") : nullptr;
        if (!context)
        {
            noTrust.certificateFile.clear();
            noTrust.privateKeyFile.clear();
            context = tryContext(noTrust, "an empty CA list");
        }
        rootLogger().error("Nobrel::NobrelConnector::initializeClientSSL : No CA trusted, HTTPS requests will fail");
    }
    if (!context)
        return false;
    Poco::Net::SSLManager::instance().initializeClient(keyHandler, certificateHandler, context);
    return complete;
}

void NobrelConnector::setClientKeyPassphrase(const std::string& passphrase)
{
    std::lock_guard<std::mutex> lock(passphraseMutex);
    clientKeyPassphrase = passphrase;
}

bool NobrelConnector::isLoggedIn() const
{
    return _loggedIn;
}

bool NobrelConnector::hasLoginFailed() const
{
    return _loginFailed;
}

std::string NobrelConnector::getBaseUrl() const
{
    return _useLanUrl ? _lanUrl : settings().url;
}

bool NobrelConnector::addSessionCookies(Poco::Net::HTTPRequest& request) const
{
    if (!_loggedIn)
        return false;
    if (_sessionCookies.empty())
        return true;
    Poco::Net::NameValueCollection cookies;
    for (const Poco::Net::HTTPCookie& cookie : _sessionCookies)
        cookies.add(cookie.getName(), cookie.getValue());
    request.setCookies(cookies);
    return true;
}

void NobrelConnector::preparePostRequest(Poco::Net::HTTPRequest& request, const std::string& uri) const
{
    request.setMethod(Poco::Net::HTTPRequest::HTTP_POST);
    request.setURI(uri);
    addSessionCookies(request);
}

void NobrelConnector::prepareGetRequest(Poco::Net::HTTPRequest& request, const std::string& uri) const
{
    request.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
    request.setURI(uri);
    addSessionCookies(request);
}

std::string NobrelConnector::sha1Hex(const std::string& text)
{
    return Util::getSHA1Hash(text);
}

std::unique_ptr<Poco::Net::HTTPClientSession> NobrelConnector::createSession(const std::string& baseUrl)
{
    const Poco::URI uri(baseUrl);
    // Poco::URI lowers the scheme and fills in the scheme's default port.
    if (uri.getScheme() == "https")
        return std::make_unique<DeadlineSession<Poco::Net::HTTPSClientSession>>(uri.getHost(), uri.getPort());
    return std::make_unique<DeadlineSession<Poco::Net::HTTPClientSession>>(uri.getHost(), uri.getPort());
}

std::string NobrelConnector::exchangeBounded(const std::string& baseUrl, Poco::Net::HTTPRequest& request,
                                             int timeoutSeconds, std::size_t limit, const std::string& what,
                                             Poco::Net::HTTPResponse& response)
{
    std::unique_ptr<Poco::Net::HTTPClientSession> session = createSession(baseUrl);
    session->setTimeout(Poco::Timespan(timeoutSeconds, 0));
    session->sendRequest(request);
    std::istream& in = session->receiveResponse(response);
    return BoundedReader::readAll(in, limit, what);
}

std::unique_ptr<Poco::Net::HTTPClientSession> NobrelConnector::openSession(int timeoutSeconds) const
{
    std::unique_ptr<Poco::Net::HTTPClientSession> session = createSession(getBaseUrl());
    if (!settings().proxyHost.empty() && !settings().proxyPort.empty())
    {
        const std::string& portText = settings().proxyPort;
        unsigned long port = 0;
        for (char c : portText)
        {
            if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535)
                break;
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        session->setProxy(settings().proxyHost, static_cast<Poco::UInt16>(port > 65535 ? 0 : port));
    }
    session->setTimeout(Poco::Timespan(timeoutSeconds, 0));
    return session;
}

const SyncSettings& NobrelConnector::settings() const
{
    static const SyncSettings kNone;
    return _settings ? *_settings : kNone;
}

std::string NobrelConnector::passwordDigest() const
{
    return settings().sha1Password ? *settings().sha1Password : sha1Hex(settings().password);
}

void NobrelConnector::sendForm(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                               const std::string& body)
{
    request.setContentType("application/x-www-form-urlencoded");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
}

} // namespace Nobrel
