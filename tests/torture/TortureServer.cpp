/*
 * Runs the server as a child process and learns its address from what it prints to server.out.
 * start() launches it, waits for the "listening on" line and keeps the URL and port, so a later
 * start asks for the same port again. running() is also where an unasked-for end is noticed: it
 * stores a text that takeCrash() hands out once. kill() and stop() call it before sending their
 * signal, so an earlier end is still recorded.
 */
#include "tests/torture/TortureServer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace Nobrel::Torture {

namespace {

std::uintmax_t fileSize(const std::string& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

/// The first complete line of path written after offset.
bool lineAfter(const std::string& path, std::uintmax_t offset, std::string& line)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a newline the line may be half written, and a cut address would yield a wrong port.
    const std::size_t end = text.find('\n');
    if (end == std::string::npos)
        return false;
    line = text.substr(0, end);
    return true;
}

} // namespace

TortureServer::TortureServer(const std::string& binary, const std::string& folder, const std::string& account,
                             const std::string& password)
    : _binary(binary), _folder(folder), _account(account), _password(password)
{
    std::filesystem::create_directories(root());
}

TortureServer::~TortureServer()
{
    stop();
}

bool TortureServer::start(std::string& error)
{
    const std::string out = _folder + "/server.out";
    // A short lock expiry: a client killed while holding the lock must not stall
    // the others for the designed three minutes.
    std::vector<std::string> args{"--root",      root(),         "--listen",      "127.0.0.1:" + std::to_string(_port),
                                  "--log-file",  logFile(),      "--log-level",   "debug",
                                  "--lock-expiry", "4",          "--account",     _account,
                                  "--password-env", "NOBREL_TORTURE_PASSWORD"};
    args.insert(args.end(), _faults.begin(), _faults.end());
    const std::map<std::string, std::string> env{{"NOBREL_TORTURE_PASSWORD", _password}};

    std::string last;
    // After a SIGKILL the port may stay taken for a moment.
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        // Measured before each launch, so that an address printed by an earlier run is not read as
        // this one's.
        const std::uintmax_t offset = fileSize(out);
        if (!_process.start(_binary, args, env, out, "", error))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string line;
        while (std::chrono::steady_clock::now() < deadline && !lineAfter(out, offset, line) && _process.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The process may print and end between the last read and the running() check, so the file
        // is read once more.
        if (line.empty())
            lineAfter(out, offset, line);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0)
        {
            _url = line.substr(prefix.size());
            _port = std::atoi(_url.c_str() + _url.rfind(':') + 1);
            return true;
        }
        last = line;
        // Only a process that has ended is tried again, after 250 ms; one still running without
        // the expected line is killed and the start fails.
        if (_process.running())
        {
            _process.kill();
            error = "the server did not report its address in 20 s: " + line;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    error = "the server did not start: " + last;
    return false;
}

void TortureServer::kill()
{
    running();
    _process.kill();
}

void TortureServer::stop()
{
    if (!running())
        return;
    _process.stop(10000);
    if (_process.crashed())
    {
        _crashSeen = true;
        _crashText = "while stopping: " + _process.describeExit();
    }
}

bool TortureServer::running()
{
    const bool wasRunning = _process.pid() > 0;
    const bool now = _process.running();
    // An end counts when a signal or a non-zero status caused it; a clean exit with status 0 is
    // not recorded.
    if (wasRunning && !now && _process.crashed())
    {
        _crashSeen = true;
        _crashText = _process.describeExit();
    }
    else if (wasRunning && !now && _process.waitStatus() != 0)
    {
        _crashSeen = true;
        _crashText = "ended by itself: " + _process.describeExit();
    }
    return now;
}

bool TortureServer::takeCrash(std::string& how)
{
    running();
    if (!_crashSeen)
        return false;
    how = _crashText;
    _crashSeen = false;
    return true;
}

} // namespace Nobrel::Torture
