#pragma once

#include "tests/torture/ChildProcess.h"

#include <string>
#include <vector>

namespace Nobrel::Torture {

/// The real nobrel-server with one account, on 127.0.0.1. Like the tests'
/// ServerProcess, a restart keeps the root and the port; unlike it, the
/// server can also die by SIGKILL, and its fault switches change between
/// starts. Not safe for concurrent use.
class TortureServer
{
public:
    /// folder holds the root, the log and the program's output.
    TortureServer(const std::string& binary, const std::string& folder, const std::string& account,
                  const std::string& password);
    ~TortureServer();

    /// Fault switches for the next start (empty: none).
    void setFaults(const std::vector<std::string>& args) { _faults = args; }
    const std::vector<std::string>& faults() const { return _faults; }

    /// Starts and waits for "listening on" (retries while the port is still
    /// taken after a kill). False with error set.
    bool start(std::string& error);
    /// SIGKILL, no chance to finish anything.
    void kill();
    /// SIGTERM and wait (SIGKILL after 10 s).
    void stop();
    bool running();
    /// A crash seen since the last call (the driver's own kills do not count).
    bool takeCrash(std::string& how);

    const std::string& url() const { return _url; }
    std::string root() const { return _folder + "/root"; }
    /// The account's committed tree.
    std::string filesRoot() const { return root() + "/" + _account + "/files"; }
    std::string logFile() const { return _folder + "/server.log"; }

private:
    ChildProcess _process;
    std::string _binary;
    std::string _folder;
    std::string _account;
    std::string _password;
    std::vector<std::string> _faults;
    std::string _url;
    int _port = 0;
    bool _crashSeen = false;
    std::string _crashText;
};

} // namespace Nobrel::Torture
