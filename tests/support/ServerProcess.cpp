/*
 * Keeps what a server process is started with, turns it into arguments and environment variables,
 * and reads the address back from the line the server prints. The port found there goes into the
 * next command line, so a restarted server returns to the same address. It is 0 before that, which
 * lets the system choose a free one.
 */
#include "tests/support/ServerProcess.h"

#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>

namespace Nobrel::Test {

ServerProcess::ServerProcess() : _temp(std::make_unique<TempDir>())
{
    _root = _temp->file("root");
    _logFile = _temp->file("server.log");
    _binary = defaultBinary();
}

ServerProcess::ServerProcess(const std::string& root) : _root(root)
{
    // A root of /a/root puts the log at /a/server.log, beside the data and not in it.
    _logFile = (std::filesystem::path(root).parent_path() / "server.log").string();
    _binary = defaultBinary();
}

ServerProcess::~ServerProcess()
{
    stop();
}

std::string ServerProcess::defaultBinary()
{
#ifdef NOBREL_SERVER_BINARY
    return NOBREL_SERVER_BINARY;
#else
    const char* env = std::getenv("NOBREL_SERVER_BINARY");
    // A path built in at compile time wins over the environment; with neither, the bare program
    // name is used.
    return env ? env : "nobrel-server";
#endif
}

void ServerProcess::addAccount(const Account& account)
{
    _accounts.push_back(account);
}

void ServerProcess::addAccount(const std::string& name, const std::string& password)
{
    Account account;
    account.name = name;
    account.password = password;
    _accounts.push_back(account);
}

void ServerProcess::setExtraArgs(const std::vector<std::string>& args)
{
    _extraArgs = args;
}

void ServerProcess::commandLine(std::vector<std::string>& args, std::map<std::string, std::string>& env) const
{
    // A restart keeps the port, so that clients find the server where they left it.
    args = {"--root",     _root,    "--listen",    "127.0.0.1:" + std::to_string(_port),
            "--log-file", _logFile, "--log-level", "debug"};
    env.clear();
    for (std::size_t i = 0; i < _accounts.size(); ++i)
    {
        const Account& account = _accounts[i];
        // The index keeps the accounts' variables apart: the second account's password travels in
        // NOBREL_TEST_PASSWORD_1, and the argument list holds just that name.
        std::string n = std::to_string(i);
        args.push_back("--account");
        args.push_back(account.name);
        env["NOBREL_TEST_PASSWORD_" + n] = account.password;
        args.push_back("--password-env");
        args.push_back("NOBREL_TEST_PASSWORD_" + n);
        if (!account.secretQuestion.empty())
        {
            env["NOBREL_TEST_ANSWER_" + n] = account.secretAnswer;
            args.insert(args.end(), {"--secret-question", account.secretQuestion, "--secret-answer-env",
                                     "NOBREL_TEST_ANSWER_" + n});
        }
        if (account.quota > 0)
            args.insert(args.end(), {"--quota", std::to_string(account.quota)});
    }
    args.insert(args.end(), _extraArgs.begin(), _extraArgs.end());
}

bool ServerProcess::takeAddress(const std::string& line)
{
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0)
        return false;
    _url = line.substr(prefix.size());
    std::size_t colon = _url.rfind(':');
    std::size_t hostStart = _url.find("://") + 3;
    _host = _url.substr(hostStart, colon - hostStart);
    _port = std::atoi(_url.c_str() + colon + 1);
    return true;
}

bool ServerProcess::restart(std::string* error)
{
    // The old process has to release the port and the root before the new one takes them.
    stop();
    return start(error);
}

const std::string& ServerProcess::url() const
{
    return _url;
}

const std::string& ServerProcess::host() const
{
    return _host;
}

int ServerProcess::port() const
{
    return _port;
}

const std::string& ServerProcess::root() const
{
    return _root;
}

std::string ServerProcess::logText() const
{
    return readFile(_logFile);
}

} // namespace Nobrel::Test
