/*
 * Drives one client of the torture test as real processes with a home, config and data of its own.
 * configure() and once() each run a short-lived process to its end, while start(), stop() and
 * kill() handle the long-running 'run' process in _run. running() notices when that process has
 * ended without being told to and keeps the reason until takeUnexpectedEnd() fetches it. The
 * config file must exist before disableDeletionGuard() and be changed before start().
 */
#include "tests/torture/TortureClient.h"

#include "support/VariantField.h"
#include "support/VariantRow.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

namespace Nobrel::Torture {

namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file cannot be opened.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TortureClient::TortureClient(int index, const std::string& folder, const std::string& binary,
                             const std::string& timing)
    : _index(index), _folder(folder), _binary(binary), _timing(timing)
{
    fs::create_directories(_folder + "/home");
    fs::create_directories(_folder + "/run");
    // Only the owner may have access to the folder XDG_RUNTIME_DIR names.
    fs::permissions(_folder + "/run", fs::perms::owner_all, fs::perm_options::replace);
}

TortureClient::~TortureClient()
{
    _run.kill();
}

// Points home, config and data into this client's folder, so that the clients share nothing with
// each other or with the user who runs the test.
std::map<std::string, std::string> TortureClient::environment() const
{
    return {{"HOME", _folder + "/home"},
            {"APPDATA", _folder + "/appdata"},
            {"XDG_RUNTIME_DIR", _folder + "/run"},
            {"XDG_CONFIG_HOME", _folder + "/xdgconfig"},
            {"XDG_DATA_HOME", _folder + "/xdgdata"},
            {"NOBRELSYNC_TIMING", _timing}};
}

std::vector<std::string> TortureClient::logFiles() const
{
    std::vector<std::string> files;
    std::error_code ec;
    // A data folder that does not exist yet sets ec, and the list stays empty.
    for (fs::directory_iterator it(dataFolder(), ec), end; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        if (name.rfind("syncclient.log", 0) == 0)
            files.push_back(it->path().string());
    }
    // The archived part ("syncclient.log.0") is older than the live one.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        // Sorting by name alone would put "syncclient.log" before "syncclient.log.0". Names ending
        // in ".log" go last instead, so callers find the live log at back().
        const bool aLive = a.size() >= 4 && a.compare(a.size() - 4, 4, ".log") == 0;
        const bool bLive = b.size() >= 4 && b.compare(b.size() - 4, 4, ".log") == 0;
        return aLive != bLive ? bLive : a < b;
    });
    return files;
}

// Succeeds only if the process ends within 120 s with status 0. The password goes in through
// standard input and not as an argument.
bool TortureClient::configure(const std::string& url, const std::string& account, const std::string& password,
                              std::string& output)
{
    const std::string out = _folder + "/configure.out";
    ChildProcess process;
    std::string error;
    if (!process.start(_binary,
                       {"--config-dir", _folder + "/config", "configure", "--url", url, "--profile", account,
                        "--friendly-name", name()},
                       environment(), out, password + "\n", error))
    {
        output = error;
        return false;
    }
    const bool ended = process.wait(120000);
    if (!ended)
        process.kill();
    output = readAll(out);
    return ended && process.waitStatus() == 0;
}

// Reads the whole config, sets one field and writes everything back, so the other settings stay.
bool TortureClient::disableDeletionGuard(std::string& error)
{
    Data::VariantRow row;
    if (!row.read(configFile()))
    {
        error = "cannot read " + configFile();
        return false;
    }
    row["deletionholdcount"] = Data::VariantField(std::string("0"));
    if (!row.write(configFile()))
    {
        error = "cannot write " + configFile();
        return false;
    }
    return true;
}

bool TortureClient::start(std::string& error)
{
    return _run.start(_binary, {"--config-dir", _folder + "/config", "run"}, environment(), _folder + "/run.out", "",
                      error);
}

// More than a query: when a process that had a pid is found to have ended, its exit is noted for
// takeUnexpectedEnd().
bool TortureClient::running()
{
    const bool was = _run.pid() > 0;
    const bool now = _run.running();
    if (was && !now)
    {
        _endSeen = true;
        _endText = _run.describeExit();
    }
    return now;
}

void TortureClient::kill()
{
    // Notes an end that came before the kill, which would otherwise pass for the driver's doing.
    running();
    _run.kill();
}

// True if the client had ended already or ends within timeoutMs. A crash on the way out is noted
// as an unexpected end.
bool TortureClient::stop(int timeoutMs)
{
    if (!running())
        return true;
    const bool ended = _run.stop(timeoutMs);
    if (_run.crashed())
    {
        _endSeen = true;
        _endText = "while stopping: " + _run.describeExit();
    }
    return ended;
}

bool TortureClient::takeUnexpectedEnd(std::string& how)
{
    running();
    if (!_endSeen)
        return false;
    how = _endText;
    // Cleared, so that each end is reported once.
    _endSeen = false;
    return true;
}

// Returns the exit code of one sync, or -1 if the process could not be started, did not end in
// time or was ended by a signal.
int TortureClient::once(int timeoutSec, std::string& output)
{
    const std::string out = _folder + "/once.out";
    std::error_code ec;
    // Without an old file, what is read below can only come from this run.
    fs::remove(out, ec);
    ChildProcess process;
    std::string error;
    if (!process.start(_binary,
                       {"--config-dir", _folder + "/config", "run", "--once", "--timeout", std::to_string(timeoutSec)},
                       environment(), out, "", error))
    {
        output = error;
        return -1;
    }
    // Leaves the client 60 s beyond its own limit to end by itself: with 120 s, the wait lasts up
    // to 180000 ms.
    const bool ended = process.wait((timeoutSec + 60) * 1000);
    if (!ended)
        process.kill();
    output = readAll(out);
    if (!ended)
        return -1;
    const int status = process.waitStatus();
    if (!WIFEXITED(status))
    {
        output += "\n(" + describeStatus(status) + ")";
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace Nobrel::Torture
