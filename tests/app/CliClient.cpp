/*
 * Runs the command-line client as a separate process whose folders all lie in one temporary
 * directory. The other commands go through run, which builds the arguments and environment, so
 * state passes between calls only through the files in that directory.
 */
#include "tests/app/CliClient.h"

#include <Poco/Process.h>

#include <deque>
#include <filesystem>
#include <sstream>

namespace Nobrel::Test {

std::string describe(const CliResult& r)
{
    return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

CliClient::CliClient()
{
    std::filesystem::create_directories(_dir.file("home"));
    std::filesystem::create_directories(_dir.file("run"));
}

CliResult CliClient::run(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& extraEnv) const
{
    // The option goes before the caller's arguments because it precedes the command name on the
    // command line.
    Poco::Process::Args all{"--config-dir", _dir.file("config")};
    all.insert(all.end(), args.begin(), args.end());
    Poco::Process::Env env{{"HOME", _dir.file("home")},
                           {"APPDATA", _dir.file("appdata")},
                           {"XDG_RUNTIME_DIR", _dir.file("run")},
                           {"XDG_CONFIG_HOME", _dir.file("xdgconfig")},
                           {"XDG_DATA_HOME", _dir.file("xdgdata")},
                           {"NOBRELSYNC_TIMING", "loopwait=200,scandelay=100"}};
    // Applied last, so a caller can replace a default such as NOBRELSYNC_TIMING as well as add
    // variables.
    for (const auto& [name, value] : extraEnv)
        env[name] = value;
    return runProgram(NOBRELSYNC_CLI_BINARY, all, env, input);
}

CliResult CliClient::configure(const std::string& url, const std::string& password, const std::string& profile) const
{
    // The password goes through standard input, ended by a newline, because the client refuses it
    // as an argument.
    return run({"configure", "--url", url, "--profile", profile}, password + "\n");
}

std::string CliClient::logTail(std::size_t lines) const
{
    std::istringstream in(readFile(_dir.file("appdata/NobrelSyncData/client/syncclient.log")));
    std::deque<std::string> kept;
    for (std::string line; std::getline(in, line);)
    {
        // Trace lines are skipped before counting, so they do not use up the limit.
        if (line.find("]:T: ") != std::string::npos)
            continue;
        kept.push_back(line);
        // Drops the oldest line once the limit is passed: with lines = 2, the input a, b, c leaves
        // b, c.
        if (kept.size() > lines)
            kept.pop_front();
    }
    std::string text;
    for (const std::string& line : kept)
        text += line + "\n";
    return text;
}

CliResult CliClient::once(int timeoutSec) const
{
    return run({"run", "--once", "--timeout", std::to_string(timeoutSec)});
}

} // namespace Nobrel::Test
