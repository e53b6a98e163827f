#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Nobrel::Torture {

/// One child program with its output appended to a file. The child dies with
/// the driver (PR_SET_PDEATHSIG), so a driver killed by a time-out leaves no
/// server or client behind. Not safe for concurrent use.
class ChildProcess
{
public:
    ChildProcess() = default;
    /// Kills a child still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Starts program with args; env is added to the driver's environment; input
    /// goes to its standard input, which is then closed. False with error set
    /// when it cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& outputFile,
               const std::string& input, std::string& error);
    /// True while the child runs (reaps it once it has ended).
    bool running();
    /// Sends a signal to a running child.
    void signal(int sig);
    /// Waits up to timeoutMs for the end; true when it ended.
    bool wait(int timeoutMs);
    /// SIGKILL and wait.
    void kill();
    /// SIGTERM, waits up to timeoutMs, then SIGKILL; true when it ended by itself.
    bool stop(int timeoutMs);

    pid_t pid() const { return _pid; }
    /// The last ended child's wait status (valid after running() turned false).
    int waitStatus() const { return _status; }
    /// "exit 0", "signal 9", ...
    std::string describeExit() const;
    /// Ended by a signal that the driver did not send (a crash).
    bool crashed() const;

private:
    pid_t _pid = -1;
    int _status = 0;
    int _sentSignal = 0;
};

/// Text of a wait status.
std::string describeStatus(int status);

} // namespace Nobrel::Torture
