#include "tests/support/ServerProcess.h"

#include "tests/support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/PipeStream.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace Nobrel::Test {

ServerProcess::ServerProcess() : _temp(std::make_unique<TempDir>())
{
    _root = _temp->file("root");
    _logFile = _temp->file("server.log");
    _binary = defaultBinary();
}

ServerProcess::ServerProcess(const std::string& root) : _root(root)
{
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

bool ServerProcess::start(std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text + "\n" + logText();
        return false;
    };
    if (_process)
        return fail("already running");

    // A restart keeps the port, so that clients find the server where they left it.
    Poco::Process::Args args{"--root",     _root,    "--listen",    "127.0.0.1:" + std::to_string(_port),
                             "--log-file", _logFile, "--log-level", "debug"};
    Poco::Process::Env env;
    for (std::size_t i = 0; i < _accounts.size(); ++i)
    {
        const Account& account = _accounts[i];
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

    _stdout = std::make_unique<Poco::Pipe>();
    try
    {
        _process = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch(_binary, args, nullptr, _stdout.get(), nullptr, env));
    }
    catch (const Poco::Exception& e)
    {
        _stdout.reset();
        return fail("cannot start " + _binary + ": " + e.displayText());
    }

    // Read the first line on another thread, so that a server that never prints
    // cannot hang the test: on time-out it is killed, which ends the read.
    Poco::Pipe* pipe = _stdout.get();
    auto firstLine = std::async(std::launch::async, [pipe] {
        Poco::PipeInputStream in(*pipe);
        std::string line;
        std::getline(in, line);
        return line;
    });
    if (firstLine.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    {
        Poco::Process::kill(*_process);
        _process->wait();
        firstLine.wait();
        _process.reset();
        _stdout.reset();
        return fail("the server did not report its address in time");
    }
    std::string line = firstLine.get();
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0)
    {
        stop();
        return fail("unexpected first line from the server: " + line);
    }
    _url = line.substr(prefix.size());
    std::size_t colon = _url.rfind(':');
    std::size_t hostStart = _url.find("://") + 3;
    _host = _url.substr(hostStart, colon - hostStart);
    _port = std::atoi(_url.c_str() + colon + 1);
    return true;
}

void ServerProcess::stop()
{
    if (!_process)
        return;
    bool ended = !isRunning();
    if (!ended)
    {
        Poco::Process::requestTermination(_process->id());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ended = !isRunning();
        }
        if (!ended)
        {
            Poco::Process::kill(*_process);
            _process->wait();
        }
    }
    _process.reset();
    _stdout.reset();
    _exited = false;
}

bool ServerProcess::restart(std::string* error)
{
    stop();
    return start(error);
}

bool ServerProcess::isRunning() const
{
    // tryWait reaps the child (a zombie would still look alive to a signal
    // probe); once reaped it must not be waited for again.
    if (!_process || _exited)
        return false;
    _exited = _process->tryWait() != -1;
    return !_exited;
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
