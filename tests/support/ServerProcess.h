#pragma once

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Test {

class TempDir;

/// A real nobrel-server process for tests: started on 127.0.0.1 with port 0 and
/// a data root that survives stop and restart (a fresh temporary folder unless
/// one is given). Passwords and answers travel to the child in environment
/// variables, never in its argument list. Its log goes to a file in the root's
/// parent folder (logText). Not safe for concurrent use.
class ServerProcess
{
public:
    struct Account
    {
        std::string name;
        std::string password;
        std::string secretQuestion;
        std::string secretAnswer;
        std::int64_t quota = 0;
    };

    /// A server with its own temporary root.
    ServerProcess();
    /// A server on an existing root folder (kept when the object goes).
    explicit ServerProcess(const std::string& root);
    /// Stops the server.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    /// Adds an account; the first one added is the main profile.
    void addAccount(const Account& account);
    void addAccount(const std::string& name, const std::string& password);
    /// More arguments for the next start (fault switches, --lock-expiry, ...).
    void setExtraArgs(const std::vector<std::string>& args);

    /// Starts the program and waits for its "listening on" line (at most 20 s).
    /// False with error set when it does not come.
    bool start(std::string* error = nullptr);
    /// Asks the server to stop (SIGTERM) and waits for it; kills it after 10 s.
    void stop();
    /// stop, then start with the same root, accounts and arguments, on the same port.
    bool restart(std::string* error = nullptr);
    bool isRunning() const;

    /// "http://127.0.0.1:PORT" (or https) as the server printed it.
    const std::string& url() const;
    const std::string& host() const;
    int port() const;
    const std::string& root() const;
    /// The server's log so far.
    std::string logText() const;

    /// The nobrel-server binary: NOBREL_SERVER_BINARY from the build, or the
    /// environment variable of that name.
    static std::string defaultBinary();

private:
    /// The program's arguments and the environment that carries the secrets.
    void commandLine(std::vector<std::string>& args, std::map<std::string, std::string>& env) const;
    /// Takes url, host and port from the server's "listening on" line.
    bool takeAddress(const std::string& line);

    std::unique_ptr<TempDir> _temp;
    std::string _root;
    std::string _logFile;
    std::string _binary;
    std::vector<Account> _accounts;
    std::vector<std::string> _extraArgs;
    std::unique_ptr<Poco::ProcessHandle> _process;
    std::unique_ptr<Poco::Pipe> _stdout;
    /// Under wine: the Linux server's process id (0 when none was started).
    long _unixPid = 0;
    mutable bool _exited = false;
    std::string _url;
    std::string _host;
    int _port = 0;
};

} // namespace Nobrel::Test
