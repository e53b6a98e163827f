/*
 * Runs one program through fork and execve, feeds it its input and follows it to its end with
 * waitpid. _pid is positive only while a child has not been reaped; running() and kill() do the
 * reaping, keep the wait status in _status and set _pid back to -1. wait() and stop() poll through
 * running(). _sentSignal remembers the last signal sent through signal(), which crashed() compares
 * with the one that ended the child.
 */
#include "tests/torture/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Nobrel::Torture {

ChildProcess::~ChildProcess()
{
    if (running())
        kill();
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& outputFile,
                         const std::string& input, std::string& error)
{
    if (running())
    {
        error = "already running";
        return false;
    }
    _status = 0;
    _sentSignal = 0;

    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The pointers lead into argStrings, which is complete by now and must not change before
    // execve, or they would dangle. envStrings and envp follow the same order.
    std::vector<char*> argv;
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Merged by name, the driver's variables first, so env wins: A=1 in the driver and A=2 in env
    // gives the child A=2.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e)
    {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            all[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [name, value] : env)
        all[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : all)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
    {
        error = "cannot open " + outputFile + ": " + std::strerror(errno);
        return false;
    }
    int in[2];
    // The close-on-exec flag matters for the write end: a copy left open in the child would keep
    // its standard input from ever reaching end of file. The dup2 copies do not carry the flag and
    // survive execve.
    if (::pipe2(in, O_CLOEXEC) != 0)
    {
        error = std::string("pipe: ") + std::strerror(errno);
        ::close(out);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A driver that died before prctl took effect triggers no death signal; the changed parent
        // id gives that away.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out);
    if (pid < 0)
    {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(in[1]);
        return false;
    }
    _pid = pid;
    // A short input fits the pipe's buffer, so this never waits on the child.
    std::size_t done = 0;
    while (done < input.size())
    {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    return true;
}

bool ChildProcess::running()
{
    if (_pid <= 0)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == 0)
        return true;
    if (r == _pid)
        _status = status;
    // Once reaped, the id may be given to another process, so it must not be signalled or waited
    // for again.
    _pid = -1;
    return false;
}

void ChildProcess::signal(int sig)
{
    if (_pid > 0)
    {
        _sentSignal = sig;
        ::kill(_pid, sig);
    }
}

bool ChildProcess::wait(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ChildProcess::kill()
{
    if (_pid <= 0)
        return;
    signal(SIGKILL);
    int status = 0;
    if (::waitpid(_pid, &status, 0) == _pid)
        _status = status;
    _pid = -1;
}

// Also true when no child was running. After a time-out kill() records SIGKILL as sent, so the
// forced end does not count as a crash.
bool ChildProcess::stop(int timeoutMs)
{
    if (!running())
        return true;
    signal(SIGTERM);
    if (wait(timeoutMs))
        return true;
    kill();
    return false;
}

std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string ChildProcess::describeExit() const
{
    return describeStatus(_status);
}

bool ChildProcess::crashed() const
{
    // With SIGTERM (15) sent, an end by signal 15 is no crash, but one by 11 is. When nothing was
    // sent, _sentSignal is 0, which matches no signal.
    return WIFSIGNALED(_status) && WTERMSIG(_status) != _sentSignal;
}

} // namespace Nobrel::Torture
