#include "server/ServerApp.h"

#include "platform/ConsoleInput.h"
#include "server/AccountAdder.h"
#include "server/BodyBudget.h"
#include "server/ConnectionGuard.h"
#include "server/HttpConnection.h"
#include "server/PasswordHash.h"
#include "server/RequestHandlerFactory.h"
#include "server/ServerConfig.h"
#include "server/ServerContext.h"
#include "support/Util.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/PatternFormatter.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Nobrel::Server {

ServerApp::ServerApp() = default;
ServerApp::~ServerApp() = default;

void ServerApp::defineOptions(Poco::Util::OptionSet& /*options*/)
{
    // Every argument goes to main() untouched; ServerConfig parses them.
    stopOptionsProcessing();
}

bool ServerApp::setUpLogging(const std::string& file, const std::string& level, std::string& error)
{
    Poco::AutoPtr<Poco::Channel> sink;
    if (file.empty())
        sink = new Poco::ConsoleChannel(std::cerr);
    else
    {
        Poco::AutoPtr<Poco::FileChannel> fileChannel(new Poco::FileChannel(file));
        fileChannel->setProperty("rotation", "10 M");
        fileChannel->setProperty("archive", "number");
        fileChannel->setProperty("purgeCount", "3");
        sink = fileChannel;
    }
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i [%p] %s: %t"));
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, sink));
    try
    {
        Poco::Logger::root().setChannel(channel);
        Poco::Logger::setChannel("", channel);
        Poco::Logger::setLevel("", Poco::Logger::parseLevel(level));
    }
    catch (const Poco::Exception&)
    {
        error = "bad --log-level " + level;
        return false;
    }
    return true;
}

int ServerApp::addAccount(const ServerConfig& config)
{
    const std::string file = config.configFiles.empty() ? std::string() : config.configFiles.back();
    std::string error;
    if (!AccountAdder::check(config, file, config.addAccount, error))
    {
        std::cerr << "nobrel-server: " << error << std::endl;
        return EXIT_USAGE;
    }
    std::string password = config.passwordToHash;
    if (password.empty())
    {
        const bool read = Platform::ConsoleInput::isTerminal()
                              ? Platform::ConsoleInput::readSecretLine("Password for " + config.addAccount + ": ",
                                                                       password)
                              : Platform::ConsoleInput::readLine(password);
        if (!read || password.empty())
        {
            std::cerr << "nobrel-server: no password given (--password-file, --password-env or standard input)"
                      << std::endl;
            return EXIT_USAGE;
        }
    }
    if (!AccountAdder::add(config, file, config.addAccount, password, error))
    {
        std::cerr << "nobrel-server: " << error << std::endl;
        return EXIT_CANTCREAT;
    }
    std::cout << "account " << config.addAccount << " added to " << file
              << "; the server uses it from its next start" << std::endl;
    return EXIT_OK;
}

int ServerApp::main(const std::vector<std::string>& args)
{
    ServerConfig config;
    std::string error;
    if (!config.parseCommandLine(args, error))
    {
        std::cerr << "nobrel-server: " << error << std::endl;
        return EXIT_USAGE;
    }
    if (config.help)
    {
        std::cout << ServerConfig::helpText();
        return EXIT_OK;
    }
    if (!config.addAccount.empty())
        return addAccount(config);
    if (config.hashPassword)
    {
        std::string secret = config.passwordToHash;
        if (secret.empty() && !std::getline(std::cin, secret))
        {
            std::cerr << "nobrel-server: no password given (--password-file, --password-env or standard input)"
                      << std::endl;
            return EXIT_USAGE;
        }
        std::cout << PasswordHash::create(Util::getSHA1Hash(secret)) << std::endl;
        return EXIT_OK;
    }
    if (!config.validate(error) || !setUpLogging(config.logFile, config.logLevel, error))
    {
        std::cerr << "nobrel-server: " << error << std::endl;
        return EXIT_CONFIG;
    }

#if defined(__GLIBC__)
    // Large blocks (request bodies, sync messages) are mapped on their own and
    // go back to the system when freed. Left to itself, glibc raises this
    // threshold after the first large free, and then keeps the memory of every
    // large body in the arena of each thread that read one.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif

    // Each open connection takes two descriptors (its socket, and the guard's
    // duplicate), and a request a few files more: the soft limit is raised as
    // far as the hard one allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    {
        const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(files.rlim_max, 65536);
        if (wanted > files.rlim_cur)
        {
            files.rlim_cur = wanted;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
    }

    ServerContext context(config);
    if (!context.open(error))
    {
        std::cerr << "nobrel-server: " << error << std::endl;
        return EXIT_CANTCREAT;
    }

    const bool secure = context.secure();
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    try
    {
        Poco::Net::SocketAddress address(config.listenHost, static_cast<Poco::UInt16>(config.listenPort));
        if (secure)
        {
            Poco::Net::initializeSSL();
            const bool checkClients = !config.clientCaFile.empty();
            Poco::Net::Context::Ptr tls = new Poco::Net::Context(
                Poco::Net::Context::TLS_SERVER_USE, config.keyFile, config.certFile, config.clientCaFile,
                checkClients ? Poco::Net::Context::VERIFY_STRICT : Poco::Net::Context::VERIFY_NONE, 9, false,
                "HIGH:!aNULL:!MD5:!RC4");
            // Client certificates need a session id context for resumed sessions.
            tls->enableSessionCache(true, "nobrel-server");
            // POCO would also match a client certificate's name against the
            // client's address, which no household device's certificate names.
            tls->enableExtendedCertificateVerification(false);
            tls->disableProtocols(Poco::Net::Context::PROTO_SSLV2 | Poco::Net::Context::PROTO_SSLV3 |
                                  Poco::Net::Context::PROTO_TLSV1 | Poco::Net::Context::PROTO_TLSV1_1);
            socket = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, tls);
        }
        else
            socket = std::make_unique<Poco::Net::ServerSocket>(address, 64);
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "nobrel-server: cannot listen on " << config.listenHost << ":" << config.listenPort << ": "
                  << e.displayText() << std::endl;
        return EXIT_UNAVAILABLE;
    }

    // Connections: POCO's TCP server with the guard's admission filter in
    // front and the guard's connections behind (HTTP as POCO's HTTPServer
    // speaks it, plus deadlines and stricter checks of the head). The pool is
    // larger than what one address may hold, so that slow clients from one
    // place cannot take every thread; the queue holds every admitted
    // connection, so that POCO never drops one the guard counts.
    ConnectionLimits limits;
    limits.headerTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(config.headerTimeoutSeconds * 1000));
    limits.bodyStallTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(config.bodyStallSeconds * 1000));
    limits.maxPerAddress = config.maxConnectionsPerAddress;
    limits.maxConnections = config.maxConnections;
    limits.secure = secure;
    ConnectionGuard guard(limits);
    BodyBudget bodies(config.bodyMemory);

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxQueued(config.maxConnections + 1);
    params->setMaxThreads(config.threads);
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(10, 0));
    // Each read and write of a connection; the guard's deadlines are shorter.
    params->setTimeout(Poco::Timespan(60, 0));
    params->setServerName("nobrel-server");
    Poco::ThreadPool pool(2, config.threads);
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers = new RequestHandlerFactory(context, &bodies);
    Poco::Net::TCPServer server(new GuardedConnectionFactory(params, handlers, guard), pool, *socket, params);
    server.setConnectionFilter(new AdmissionFilter(guard));
    guard.start();
    server.start();

    Poco::Net::SocketAddress bound = socket->address();
    std::string host = bound.host().toString();
    if (bound.family() == Poco::Net::SocketAddress::IPv6)
        host = "[" + host + "]";
    std::string url = std::string(secure ? "https" : "http") + "://" + host + ":" + std::to_string(bound.port());
    std::cout << "listening on " << url << std::endl;
    Poco::Logger::get("Server").information("listening on " + url);

    waitForTerminationRequest();
    Poco::Logger::get("Server").information("stopping");
    server.stop();
    guard.shutdownAll();
    pool.joinAll();
    guard.stop();
    if (secure)
        Poco::Net::uninitializeSSL();
    return EXIT_OK;
}

} // namespace Nobrel::Server
