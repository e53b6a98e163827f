#include "tests/ui/DesktopSession.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Thread.h>

#include <X11/Xlib.h>

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace Nobrel::Test {

namespace {

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

/// Waits up to timeoutMs for a child to end; true when it did.
bool waitForExit(int pid, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 20)
    {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid || result < 0)
            return true;
        Poco::Thread::sleep(20);
    }
    return false;
}

/// The pid in a display's lock file, 0 when unreadable.
int lockOwner(int number)
{
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    int pid = 0;
    lock >> pid;
    return pid;
}

/// Whether a client can open the display: the socket alone is not proof that
/// the server has finished its start.
bool acceptsClients(const std::string& display, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 50)
    {
        if (Display* connection = XOpenDisplay(display.c_str()))
        {
            XCloseDisplay(connection);
            return true;
        }
        Poco::Thread::sleep(50);
    }
    return false;
}

void terminate(int pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (!waitForExit(pid, 3000))
    {
        ::kill(pid, SIGKILL);
        waitForExit(pid, 3000);
    }
}

} // namespace

DesktopSession& desktop()
{
    static DesktopSession session;
    return session;
}

DesktopSession::DesktopSession() = default;

DesktopSession::~DesktopSession()
{
    stop();
}

std::string DesktopSession::findProgram(const std::string& name)
{
    const std::string path = Poco::Environment::get("PATH", "/usr/local/bin:/usr/bin:/bin");
    Poco::StringTokenizer dirs(path, ":", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& dir : dirs)
    {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

int DesktopSession::launch(const std::string& program, const std::vector<std::string>& args)
{
    const std::string path = findProgram(program);
    if (path.empty())
        return 0;
    try
    {
        Poco::ProcessHandle handle = Poco::Process::launch(path, args);
        return handle.id();
    }
    catch (const Poco::Exception&)
    {
        return 0;
    }
}

bool DesktopSession::start()
{
    if (findProgram("Xvfb").empty())
    {
        _skipReason = "Xvfb is not installed (scripts/setup-deps installs it)";
        return false;
    }
    // A display number of our own: pid-based, moving on while one is taken.
    const int base = 97 + static_cast<int>(::getpid() % 400);
    for (int attempt = 0; attempt < 20 && _xvfbPid == 0; ++attempt)
    {
        const int number = base + attempt;
        if (exists("/tmp/.X" + std::to_string(number) + "-lock") ||
            exists("/tmp/.X11-unix/X" + std::to_string(number)))
            continue;
        const std::string display = ":" + std::to_string(number);
        // -noreset: the server would otherwise restart whenever its last client
        // (the readiness probe) leaves, refusing the toolkit in that moment.
        const int pid = launch("Xvfb", {display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
        if (pid == 0)
            break;
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        bool up = false;
        for (int waited = 0; waited < 10000 && !up; waited += 50)
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                break; // lost the race for this number
            // The display is ours only when the lock names our Xvfb: another
            // test process may have won the same number a moment earlier.
            up = exists(socket) && lockOwner(number) == pid;
            if (!up)
                Poco::Thread::sleep(50);
        }
        if (up && !acceptsClients(display, 10000))
            up = false;
        if (up)
        {
            _xvfbPid = pid;
            _display = display;
        }
        else
            terminate(pid);
    }
    if (_xvfbPid == 0)
    {
        _skipReason = "Xvfb did not start on any display tried";
        return false;
    }
    ::setenv("DISPLAY", _display.c_str(), 1);
    // No desktop theme daemons: keep GTK quiet and quick.
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    startSessionBus();
    if (int pid = launch("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                                    "--transparent", "false", "--SetDockType", "true"}))
        _helpers.push_back(pid);
    return true;
}

void DesktopSession::startSessionBus()
{
    const std::string dbusLaunch = findProgram("dbus-launch");
    if (dbusLaunch.empty())
        return;
    try
    {
        Poco::Pipe out;
        Poco::ProcessHandle handle = Poco::Process::launch(dbusLaunch, {}, nullptr, &out, nullptr);
        Poco::PipeInputStream stream(out);
        std::string line;
        while (std::getline(stream, line))
        {
            const auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            std::string name = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            if (name == "DBUS_SESSION_BUS_ADDRESS")
                ::setenv(name.c_str(), value.c_str(), 1);
            else if (name == "DBUS_SESSION_BUS_PID")
                _busPid = std::atoi(value.c_str());
        }
        handle.wait();
    }
    catch (const Poco::Exception&)
    {
        return;
    }
    if (int pid = launch("dunst", {}))
        _helpers.push_back(pid);
}

void DesktopSession::stop()
{
    for (int pid : _helpers)
        terminate(pid);
    _helpers.clear();
    if (_busPid > 0)
    {
        // Not our child (dbus-launch forked it): signal it by its id.
        ::kill(_busPid, SIGTERM);
        _busPid = 0;
    }
    terminate(_xvfbPid);
    _xvfbPid = 0;
}

bool DesktopSession::screenshot(const std::string& pngPath) const
{
    const std::string import = findProgram("import");
    if (import.empty() || !isRunning())
        return false;
    try
    {
        Poco::ProcessHandle handle = Poco::Process::launch(import, {"-display", _display, "-window", "root", pngPath});
        return handle.wait() == 0 && Poco::File(pngPath).exists();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace Nobrel::Test
