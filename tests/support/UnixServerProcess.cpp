// The server as a child process of the test (Linux).
#include "tests/support/ServerProcess.h"

#include <Poco/Exception.h>
#include <Poco/PipeStream.h>

#include <chrono>
#include <future>
#include <thread>

namespace Nobrel::Test {

bool ServerProcess::start(std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text + "\n" + logText();
        return false;
    };
    if (_process)
        return fail("already running");

    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    commandLine(args, environment);
    Poco::Process::Env env(environment.begin(), environment.end());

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
    if (!takeAddress(line))
    {
        stop();
        return fail("unexpected first line from the server: " + line);
    }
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

bool ServerProcess::isRunning() const
{
    // tryWait reaps the child (a zombie would still look alive to a signal
    // probe); once reaped it must not be waited for again.
    if (!_process || _exited)
        return false;
    _exited = _process->tryWait() != -1;
    return !_exited;
}

} // namespace Nobrel::Test
