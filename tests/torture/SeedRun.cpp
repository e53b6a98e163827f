/*
 * Runs one seed of the torture test: it draws a schedule of folder operations, kills and fault
 * switches, plays it against real processes, then lets everything settle and compares the results.
 * run() calls setUp(), round() for each round and settleAndCheck(), and _broken cuts this short
 * once the server cannot be started. Between the actions of a round waitUntil() starts processes
 * whose down time is over, notices ends nobody asked for and collects writes made in place.
 * Problems gather in _problems, and the seed passes when that is empty. The schedule comes from
 * one generator, so changing the number or order of its draws changes what a given seed does.
 */
#include "tests/torture/SeedRun.h"

#include "tests/torture/EventLog.h"
#include "tests/torture/FailureReport.h"
#include "tests/torture/FolderOps.h"
#include "tests/torture/FolderWatch.h"
#include "tests/torture/LogWatch.h"
#include "tests/torture/TortureClient.h"
#include "tests/torture/TortureServer.h"
#include "tests/torture/TreeCheck.h"
#include "tests/torture/VersionLedger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace Nobrel::Torture {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The schedule draws client numbers modulo this, so another value gives existing seeds another
// schedule. In settleAndCheck() it is also the index of the server's snapshot, which follows those
// of the clients.
constexpr int CLIENTS = 3;
const char* const ACCOUNT = "alice";
const char* const PASSWORD = "torture-password";
// TortureClient passes this to its processes in NOBRELSYNC_TIMING.
const char* const TIMING =
    "loopwait=100,pendingmodulo=2,fixed=2,failed=3,scandelay=50,refreshsleep=100,refreshsleeps=10,retry=1,retrymax=2";
// Upper limit only: the settle ends with the first quiet pass.
constexpr int SETTLE_PASSES = 8;
constexpr int ONCE_TIMEOUT_SEC = 120;

// Log lines that open the steps worth interrupting; "a>b" waits for b after a.
// The apply step (installs, deletions, conflict copies) runs in doEndSync, so
// a cycle that downloaded something is caught in it, often on the monitor's
// line that follows the first change the client makes in the folder. Listed
// more than once: drawn more often.
const char* const KILL_TRIGGERS[] = {
    "Download OK>doEndSync>FS Change Detected", "Download OK>doEndSync>FS Change Detected",
    "Download OK>doEndSync>FS Change Detected", "Download OK>doEndSync>FS Change Detected",
    "Download OK>doEndSync",                    "Download OK>doEndSync",
    "FS Update for",                            "FS Change Detected",
    "Download OK",                              "doDownloadFiles",
    "doSendFiles",                              "FS Upload OK",
    "FS Upload OK",                             "doSkipUpload",
    "doBeginTransaction",                       "doEndTransaction",
    "doEndTransaction",                         "saveDataStore",
    "FS Deleted OK",                            "Conflict"};
// 20 with the list above. round() draws a number below twice this, so an added entry also changes
// the schedule of existing seeds.
constexpr int TRIGGERS = sizeof KILL_TRIGGERS / sizeof KILL_TRIGGERS[0];

// What the clients' logs tell about the paths the run went through.
const std::pair<const char*, const char*> ACTIVITY[] = {
    {"conflicts", "FS File Conflict"},
    {"resumed downloads", "Resume Download OK"},
    {"resumed uploads", "FS Resume Upload OK"},
    {"skipped uploads", "FS Skip OK"},
    {"failed downloads", "Download FAILED"},
    {"failed uploads", "FS Upload FAILED"},
    {"refused transactions", "FS END TRANSACTION FAILED"},
    {"kept local saves", "FS Keep changed file"},
    {"deletions applied", "FS Deleted OK"},
};

// Matches plain substrings, so one line can count under more than one name. A name without a hit
// gets no entry here; describeActivity() prints it as 0. A log that cannot be opened adds nothing.
std::map<std::string, int> countActivity(const std::vector<std::string>& logs)
{
    std::map<std::string, int> counts;
    for (const std::string& log : logs)
    {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
        {
            for (const auto& [name, pattern] : ACTIVITY)
            {
                if (line.find(pattern) != std::string::npos)
                    ++counts[name];
            }
        }
    }
    return counts;
}

std::string makeWorkFolder(std::uint64_t seed)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/torture-" + std::to_string(seed) + "-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so pattern holds the real path afterwards. It
    // also creates the folder, which keeps two runs of the same seed apart.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

/// The fault switches of one server start, drawn from values that are always
/// drawn (so that the schedule replays whatever the state).
std::vector<std::string> drawFaults(std::mt19937_64& rng)
{
    // Each call takes four values from the generator, whatever kind comes out. Of the 100 kinds,
    // 30 mean no fault and 8 combine cuts with a delay. A kind of 55, for example, passes the
    // tests for 30 and 50, returns the refused transactions and leaves the other three values
    // unused.
    const unsigned kind = rng() % 100;
    // The ranges are 1000 to 400999 for the cut position, 0 to 3 for the number of cuts and 10 to
    // 259 ms for the delay.
    const std::string cutAfter = std::to_string(1000 + rng() % 400000);
    const std::string cutTimes = std::to_string(rng() % 4);
    const std::string delay = std::to_string(10 + rng() % 250);
    if (kind < 30)
        return {};
    if (kind < 50)
        return {"--fault-cut-after", cutAfter, "--fault-cut-times", cutTimes};
    if (kind < 62)
        return {"--fault-refuse-transactions"};
    if (kind < 74)
        return {"--fault-delay-ms", delay};
    if (kind < 82)
        return {"--fault-ignore-range"};
    if (kind < 88)
        return {"--fault-delta-fail"};
    if (kind < 92)
        return {"--fault-sync-version", "3"};
    return {"--fault-cut-after", cutAfter, "--fault-cut-times", cutTimes, "--fault-delay-ms", delay};
}

std::string joinArgs(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text.empty() ? "none" : text;
}

// Holds the processes, the folder and the findings of one seed. The restart times tie the methods
// together: killClient() and killServer() set them, waitUntil() acts on them, and
// time_point::max() means that no restart is due.
class SeedRun
{
public:
    SeedRun(const TortureOptions& options, std::uint64_t seed)
        : _options(options), _seed(seed), _folder(makeWorkFolder(seed)), _events(_folder + "/events.log"),
          _ledger(seed, _folder + "/versions"), _schedule(seed)
    {
        _server = std::make_unique<TortureServer>(options.serverBinary, _folder + "/server", ACCOUNT, PASSWORD);
        std::vector<std::string> syncFolders;
        for (int c = 0; c < CLIENTS; ++c)
        {
            _clients.push_back(std::make_unique<TortureClient>(c, _folder + "/c" + std::to_string(c),
                                                               options.cliBinary, TIMING));
            syncFolders.push_back(_clients.back()->syncFolder());
        }
        _events.setEcho(options.verbose);
        // The sync folders are in client order, so a client number from the schedule means the
        // same client in _ops and in _clients.
        _ops = std::make_unique<FolderOps>(_ledger, _events, syncFolders, _folder + "/graveyard");
        _restartAt.assign(CLIENTS, Clock::time_point::max());
    }

    SeedResult run();

private:
    bool setUp();
    void round(int number);
    void killClient(int c, int trigger, int lateUs, int downMs);
    void killServer(bool hard, int downMs);
    void switchFaults(const std::vector<std::string>& faults, bool hard);
    bool startServer();
    void restartClient(int c);
    void waitUntil(Clock::time_point until);
    void watchProcesses();
    void checkDatabase(const std::string& who, const std::string& database);
    void checkWrites(const std::vector<std::string>& driverWrites = {});
    void settleAndCheck();
    void fail(const std::string& text, std::vector<std::string> paths = {});
    void warn(const std::string& text);

    // A reference, so the options must outlive the run. runSeed() keeps to this, as its SeedRun is
    // a local.
    const TortureOptions& _options;
    std::uint64_t _seed;
    // Must stay declared before _events and _ledger: members are initialised in the order of their
    // declaration, and both are given paths below this folder.
    std::string _folder;
    EventLog _events;
    VersionLedger _ledger;
    // Feeds the schedule only. Each operation has a generator of its own, so the number of values
    // it draws cannot shift the later rounds.
    std::mt19937_64 _schedule;
    std::unique_ptr<TortureServer> _server;
    std::vector<std::unique_ptr<TortureClient>> _clients;
    std::unique_ptr<FolderOps> _ops;
    // By client number, the time at which a killed client is to be started again.
    std::vector<Clock::time_point> _restartAt;
    FolderWatch _watch;
    // Paths that checkWrites() has reported, so that a file written in many pieces is one problem
    // and not hundreds.
    std::set<std::string> _writtenInPlace;
    Clock::time_point _serverRestartAt = Clock::time_point::max();
    // Counts on across the rounds. Together with the seed it fixes the random values of each
    // operation.
    int _opIndex = 0;
    bool _serverStarted = false;
    // Set by startServer() when it fails. waitUntil() and round() then return early, and run()
    // goes straight to the report.
    bool _broken = false;
    std::vector<Problem> _problems;
    std::vector<std::string> _warnings;
    SeedResult _result;
};

// Records the problem and returns, so the run goes on unless the caller ends it. The text also
// goes into the event log, where it stands among the actions that led to it.
void SeedRun::fail(const std::string& text, std::vector<std::string> paths)
{
    _events.add("PROBLEM " + text);
    _problems.push_back({text, std::move(paths)});
}

// Leaves _problems alone, so a warning is printed but does not fail the seed.
void SeedRun::warn(const std::string& text)
{
    _events.add("WARNING " + text);
    _warnings.push_back(text);
}

// The first start is not counted as a restart, while those after a kill, a stop, a fault switch or
// at the settle are. A failure is a problem and ends the run, as the rounds make no sense without
// a server.
bool SeedRun::startServer()
{
    std::string error;
    if (_server->start(error))
    {
        if (_serverStarted)
            ++_result.serverRestarts;
        _serverStarted = true;
        _events.add("server started, faults: " + joinArgs(_server->faults()));
        return true;
    }
    fail("the server could not be started: " + error);
    _broken = true;
    return false;
}

bool SeedRun::setUp()
{
    if (!startServer())
        return false;
    for (auto& client : _clients)
    {
        std::string output;
        // The order matters: disableDeletionGuard() must find a readable config file, and the
        // change has to be written before start() launches the client that is to run with it.
        if (!client->configure(_server->url(), ACCOUNT, PASSWORD, output))
        {
            fail(client->name() + ": configure failed: " + output);
            return false;
        }
        std::string error;
        if (!client->disableDeletionGuard(error) || !client->start(error))
        {
            fail(client->name() + ": " + error);
            return false;
        }
        _events.add(client->name() + " started");
    }
    for (auto& client : _clients)
        _watch.watchTree(client->index(), client->syncFolder());
    return true;
}

// Takes the writes collected since the last call and reports those that are neither in
// driverWrites nor to a name that is passed over. driverWrites must hold absolute paths, since
// they are compared with the paths from take().
void SeedRun::checkWrites(const std::vector<std::string>& driverWrites)
{
    for (const FolderWatch::Write& w : _watch.take())
    {
        const std::string name = w.path.substr(w.path.rfind('/') + 1);
        // A file that isUnsentName() accepts may be written in place, but a conflict copy may not,
        // even if that function accepts its name too.
        if (std::find(driverWrites.begin(), driverWrites.end(), w.path) != driverWrites.end() ||
            (isUnsentName(name) && !isConflictCopyName(name)))
            continue;
        const std::string& root = _clients[w.client]->syncFolder();
        // Problems name the path relative to the sync folder. With the root "/t/c0/s",
        // "/t/c0/s/a/b.txt" becomes "a/b.txt".
        const std::string rel = w.path.compare(0, root.size() + 1, root + "/") == 0 ? w.path.substr(root.size() + 1)
                                                                                     : w.path;
        // insert() tells whether the path is new, so later writes to the same file are dropped
        // here.
        if (_writtenInPlace.insert(w.path).second)
            fail(_clients[w.client]->name() + ": " + rel + " was written into in place at " + EventLog::clock() +
                     ", not by the driver: a partial file stood under its real name",
                 {rel});
    }
}

void SeedRun::checkDatabase(const std::string& who, const std::string& database)
{
    // A process may be killed before it has created its database, so a missing one is no problem.
    if (!fs::exists(database))
        return;
    const std::string result = integrityCheck(database);
    if (result != "ok")
        fail(who + ": integrity_check of " + database + ": " + result);
}

void SeedRun::restartClient(int c)
{
    // Cleared before anything else, or waitUntil() would find the same restart due on its next
    // pass. A start that fails is reported and not scheduled again.
    _restartAt[c] = Clock::time_point::max();
    if (_clients[c]->running())
        return;
    std::string error;
    if (!_clients[c]->start(error))
        fail(_clients[c]->name() + " could not be started again: " + error);
    else
        _events.add(_clients[c]->name() + " started again");
}

// Turns ends that the driver did not cause into problems. A client is started again at once and
// the server through _serverRestartAt, so the rounds go on with all processes after a crash.
void SeedRun::watchProcesses()
{
    for (auto& client : _clients)
    {
        std::string how;
        if (client->takeUnexpectedEnd(how))
        {
            fail(client->name() + ": 'run' ended by itself (" + how + ")");
            const std::string out = _folder + "/" + client->name() + "/run.out";
            std::ifstream in(out);
            std::string line, tail;
            // Keeps the last line of the output, which is the one nearest to the end.
            while (std::getline(in, line))
                tail = line;
            _events.add(client->name() + " last output: " + tail);
            restartClient(client->index());
        }
    }
    std::string how;
    if (_server->takeCrash(how))
    {
        fail("the server ended by itself (" + how + ")");
        // A restart that is already planned keeps its time.
        if (_serverRestartAt == Clock::time_point::max())
            _serverRestartAt = Clock::now();
    }
}

// The driver's idle loop. It does at least one full pass even when the time has already gone by,
// and returns early when the server cannot be started.
void SeedRun::waitUntil(Clock::time_point until)
{
    for (;;)
    {
        const Clock::time_point now = Clock::now();
        for (int c = 0; c < CLIENTS; ++c)
        {
            if (_restartAt[c] <= now)
                restartClient(c);
        }
        if (_serverRestartAt <= now)
        {
            // Cleared first, so that a restart is tried once. The server may be running already,
            // and then nothing is left to do.
            _serverRestartAt = Clock::time_point::max();
            if (!_server->running() && !startServer())
                return;
        }
        watchProcesses();
        checkWrites();
        // Tested after the work above, so that overdue restarts and pending writes are handled
        // before the next action of the round.
        if (now >= until || _broken)
            return;
        // Sleeps 10 ms at most, so restarts come close to their time and a crash is noticed soon,
        // but never past the requested time.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
}

// Kills the client, either at once or when its log shows the step that trigger selects, and plans
// its restart downMs later. The wait for the log blocks the driver, so other restarts and actions
// that fall due meanwhile come late.
void SeedRun::killClient(int c, int trigger, int lateUs, int downMs)
{
    TortureClient& client = *_clients[c];
    if (!client.running())
        return;
    std::string why = "at a random moment";
    // Numbers from TRIGGERS up have no entry in the table and mean a kill without waiting.
    if (trigger < TRIGGERS)
    {
        const std::string pattern = KILL_TRIGGERS[trigger];
        std::vector<std::string> patterns;
        // Splits at each '>'. For "Download OK>doEndSync", 21 characters long, the first turn
        // takes 0 to 11, the second 12 to 21, and from becomes 22, which ends the loop. A pattern
        // without '>' is taken whole.
        for (std::size_t from = 0, to; from <= pattern.size(); from = to + 1)
        {
            to = std::min(pattern.find('>', from), pattern.size());
            patterns.push_back(pattern.substr(from, to - from));
        }
        const std::vector<std::string> logs = client.logFiles();
        // logFiles() puts the live log last. Without any log yet, the name it will have is used,
        // as waitForLogLines() copes with a file that appears later.
        const std::string log = logs.empty() ? client.dataFolder() + "/syncclient.log" : logs.back();
        // A step that does not come within 1.5 s does not spare the client: it is killed anyway,
        // and the event log says which of the two happened.
        why = waitForLogLines(log, patterns, 1500) ? "on \"" + pattern + "\""
                                                    : "after waiting 1.5 s for \"" + pattern + "\"";
        if (lateUs > 0)
            why += " + " + std::to_string(lateUs) + " us";
        if (lateUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(lateUs));
    }
    // The client may have ended by itself during the wait. That is not counted as a kill, and
    // watchProcesses() reports it.
    if (!client.running())
        return;
    client.kill();
    ++_result.clientKills;
    _events.add("KILL " + client.name() + " " + why);
    // Checked while the client is down, so the database is seen just as the kill left it and
    // before a new start can repair or change it.
    checkDatabase(client.name() + " after SIGKILL", client.database());
    _restartAt[c] = Clock::now() + std::chrono::milliseconds(downMs);
}

// Does nothing when the server is already down, so the earlier restart time stays. Unlike
// switchFaults(), it leaves the server down for downMs, which lets the clients meet a server that
// is away.
void SeedRun::killServer(bool hard, int downMs)
{
    if (!_server->running())
        return;
    if (hard)
    {
        _server->kill();
        ++_result.serverKills;
        _events.add("KILL server");
        checkDatabase("server after SIGKILL", _server->root() + "/" + ACCOUNT + "/sync.db");
    }
    else
    {
        _server->stop();
        ++_result.serverStops;
        _events.add("server stopped");
    }
    _serverRestartAt = Clock::now() + std::chrono::milliseconds(downMs);
}

// Replaces the server's fault switches. They take effect with a start, so a running server is
// ended and started again at once, by SIGKILL if hard is set.
void SeedRun::switchFaults(const std::vector<std::string>& faults, bool hard)
{
    // Drawing the faults already in force is no switch and costs no restart.
    if (faults == _server->faults())
        return;
    ++_result.faultSwitches;
    _events.add("faults: " + joinArgs(faults));
    _server->setFaults(faults);
    if (!_server->running())
        return; // the next start takes them
    if (hard)
    {
        _server->kill();
        ++_result.serverKills;
    }
    else
    {
        _server->stop();
        ++_result.serverStops;
    }
    // The server is started right here, so no planned restart may follow.
    _serverRestartAt = Clock::time_point::max();
    startServer();
}

// Draws all actions of a round first and then plays them in order of time. Drawing does not depend
// on what the processes do, which is what makes a seed replayable.
void SeedRun::round(int number)
{
    enum Kind { Op, KillClient, KillServer, StopServer, Faults };
    // The params depend on the kind. Op: the operation's index. KillClient: trigger, delay after
    // the log line in microseconds, down time in ms. KillServer and StopServer: down time in ms.
    // Faults: 1 to switch by a kill, 0 by a stop.
    struct Action
    {
        int atMs;
        Kind kind;
        int client;
        int param;
        int param2;
        int param3;
    };
    std::vector<Action> actions;
    // Every value is drawn whether it is used or not, so that a seed's schedule
    // is the same however its processes happen to run.
    const int ops = 1 + static_cast<int>(_schedule() % 3);
    // Always three sets of draws, of which the first one to three become operations. _opIndex
    // grows only for those.
    for (int i = 0; i < 3; ++i)
    {
        const int at = static_cast<int>(_schedule() % 900);
        const int client = static_cast<int>(_schedule() % CLIENTS);
        if (i < ops)
            actions.push_back({at, Op, client, _opIndex++, 0, 0});
    }
    {
        // A round has a client kill in 55 of 100 cases.
        const bool kill = _schedule() % 100 < 55;
        const int at = static_cast<int>(_schedule() % 900);
        const int client = static_cast<int>(_schedule() % CLIENTS);
        // Half the kills wait for a step's log line.
        const int trigger = static_cast<int>(_schedule() % (2 * TRIGGERS));
        const int down = static_cast<int>(_schedule() % 2500);
        // Right on the line, or up to 3 ms after it.
        const int late = _schedule() % 2 == 0 ? 0 : static_cast<int>(_schedule() % 3000);
        if (kill)
            actions.push_back({at, KillClient, client, trigger, late, down});
    }
    {
        // 0 to 3 kills the server, 4 and 5 stop it, and the other 94 values leave it alone.
        const unsigned server = _schedule() % 100;
        const int at = static_cast<int>(_schedule() % 900);
        const int down = static_cast<int>(_schedule() % 1500);
        if (server < 4)
            actions.push_back({at, KillServer, 0, down, 0, 0});
        else if (server < 6)
            actions.push_back({at, StopServer, 0, down, 0, 0});
    }
    std::vector<std::string> faults;
    {
        // Only 8 of 100 rounds switch the faults, but drawFaults() runs in each of them to keep
        // the later draws in place.
        const unsigned change = _schedule() % 100;
        const int at = static_cast<int>(_schedule() % 900);
        const bool hard = _schedule() % 2 == 0;
        faults = drawFaults(_schedule);
        if (change < 8)
            actions.push_back({at, Faults, 0, hard ? 1 : 0, 0, 0});
    }
    // 300 to 1499 ms, while actions may lie as late as 899 ms. A short round is not cut off: with
    // a length of 300 and an action at 700, the action still runs and the last waitUntil() returns
    // after one pass.
    const int roundMs = 300 + static_cast<int>(_schedule() % 1200);
    // The sort is stable, so actions drawn for the same millisecond keep the order above and
    // replay alike.
    std::stable_sort(actions.begin(), actions.end(), [](const Action& a, const Action& b) { return a.atMs < b.atMs; });

    _events.add("round " + std::to_string(number));
    const Clock::time_point start = Clock::now();
    for (const Action& a : actions)
    {
        waitUntil(start + std::chrono::milliseconds(a.atMs));
        if (_broken)
            return;
        switch (a.kind)
        {
        case Op:
        {
            // Collects what was written before the operation, so that its list of own writes
            // cannot excuse an earlier write by a client.
            checkWrites();
            // Depends on the seed and the index alone, so an operation gets the same random values
            // however those before it went.
            std::mt19937_64 rng(_seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(a.param));
            // Counted only if perform() reports that it did something.
            if (_ops->perform(rng, a.client))
                ++_result.ops;
            checkWrites(_ops->lastWrites());
            break;
        }
        case KillClient: killClient(a.client, a.param, a.param2, a.param3); break;
        case KillServer: killServer(true, a.param); break;
        case StopServer: killServer(false, a.param); break;
        case Faults: switchFaults(faults, a.param != 0); break;
        }
    }
    waitUntil(start + std::chrono::milliseconds(roundMs));
}

// Leads from the start to the verdict and the report. After a failed setUp() or a broken server
// the rest of the work is skipped, but the processes are still ended, the logs counted and the
// failure printed.
SeedResult SeedRun::run()
{
    const Clock::time_point started = Clock::now();
    _result.seed = _seed;
    _events.add("seed " + std::to_string(_seed) + " rounds " + std::to_string(_options.rounds));
    if (setUp())
    {
        for (int r = 1; r <= _options.rounds && !_broken; ++r)
            round(r);
        if (!_broken)
            settleAndCheck();
    }
    // Ends every process before the logs are read, so that the counts and the printed lines belong
    // to finished files.
    for (auto& client : _clients)
        client->kill();
    _server->kill();

    _result.writes = _ops->writes();
    for (auto& client : _clients)
    {
        for (const auto& [name, count] : countActivity(client->logFiles()))
            _result.activity[name] += count;
    }
    // FolderOps keeps its own list of problems, which joins the others here and has to do so
    // before the verdict below.
    for (const std::string& p : _ops->problems())
        _problems.push_back({p, {}});
    _result.passed = _problems.empty();
    _result.seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::printf("seed %llu: %s  rounds %d, ops %d (writes %d), client kills %d, server kills %d, server stops %d, "
                "server restarts %d, fault switches %d, settle passes %d, %.1f s\n",
                static_cast<unsigned long long>(_seed), _result.passed ? "ok" : "FAILED", _options.rounds,
                _result.ops, _result.writes, _result.clientKills, _result.serverKills, _result.serverStops,
                _result.serverRestarts, _result.faultSwitches, _result.settlePasses, _result.seconds);
    std::printf("  clients' logs: %s\n", describeActivity(_result.activity).c_str());
    _result.warnings = static_cast<int>(_warnings.size());
    for (const std::string& w : _warnings)
        std::printf("  WARNING: %s\n", w.c_str());
    if (!_result.passed)
    {
        std::vector<std::string> logs;
        std::vector<std::vector<std::string>> clientLogs;
        for (auto& client : _clients)
            clientLogs.push_back(client->logFiles());
        printFailure(_problems, _events, clientLogs, _server->logFile());
        std::printf("  replay: %s --seeds 1 --first %llu --rounds %d --keep\n", _options.self.c_str(),
                    static_cast<unsigned long long>(_seed), _options.rounds);
    }
    std::fflush(stdout);

    // The processes' owners go before the folder does, so that nothing can write into it while it
    // is removed.
    _clients.clear();
    _server.reset();
    std::error_code ec;
    // With keep only a failed seed leaves its folder, with keepAll each one does.
    if ((!_result.passed && _options.keep) || _options.keepAll)
    {
        // The contents of every version stay for the diagnosis.
        _result.keptFolder = _folder;
        std::printf("  kept: %s (events.log, c*/appdata/NobrelSyncData/client/syncclient.log, server/server.log)\n",
                    _folder.c_str());
    }
    else
        fs::remove_all(_folder, ec);
    return _result;
}

// Brings the clients and the server to rest without any disturbance and then judges the result.
// The clients sync one after the other with 'run --once' until a whole pass changes nothing. Only
// then does comparing the folders with each other and with _ledger tell about lost or damaged
// content.
void SeedRun::settleAndCheck()
{
    _events.add("settle: no more operations, kills or faults");
    // A client that is down counts as stopped. Its planned restart lapses, as waitUntil() is not
    // called any more.
    for (auto& client : _clients)
    {
        if (!client->stop(30000))
            warn(client->name() + " did not stop on SIGTERM within 30 s and was killed");
    }
    watchProcesses();
    // The faults are cleared before the restart, since a running server would keep those it was
    // started with.
    _server->setFaults({});
    _server->stop();
    if (!startServer())
        return;

    // One snapshot for each client in order, then the server's, which therefore stands at index
    // CLIENTS.
    auto snapshotAll = [&] {
        std::vector<Snapshot> all;
        for (auto& client : _clients)
            all.push_back(snapshot(client->syncFolder()));
        all.push_back(snapshot(_server->filesRoot()));
        return all;
    };
    std::vector<Snapshot> before = snapshotAll();
    std::vector<std::vector<SetAsideItem>> asideBefore;
    bool quiet = false;
    std::vector<std::string> outputs(CLIENTS);
    std::vector<int> codes(CLIENTS, 0);
    // Takes at least one pass. If pass 1 brings a client a missing file, the snapshots differ; if
    // pass 2 then changes nothing and leaves nothing aside, the loop ends with settlePasses at 2.
    for (int pass = 1; pass <= SETTLE_PASSES && !quiet; ++pass)
    {
        _result.settlePasses = pass;
        bool allDone = true;
        for (int c = 0; c < CLIENTS; ++c)
        {
            codes[c] = _clients[c]->once(ONCE_TIMEOUT_SEC, outputs[c]);
            checkWrites();
            _events.add("settle pass " + std::to_string(pass) + " " + _clients[c]->name() + " run --once: exit " +
                        std::to_string(codes[c]));
            // 3: the sync completed with items set aside, which are looked at below.
            allDone = allDone && (codes[c] == 0 || codes[c] == 3);
        }
        std::vector<Snapshot> after = snapshotAll();
        // An item set aside waits for its retry (a second or two here): not
        // quiet until it went, or stayed the same through a whole pass.
        std::vector<std::vector<SetAsideItem>> aside;
        bool nothingAside = true;
        for (auto& client : _clients)
        {
            aside.push_back(setAsideItems(client->database()));
            nothingAside = nothingAside && aside.back().empty();
        }
        // asideBefore is empty before the first pass while aside has an entry for each client, so
        // items set aside in pass 1 always lead to another one.
        quiet = allDone && after == before && (nothingAside || aside == asideBefore);
        before = std::move(after);
        asideBefore = std::move(aside);
    }
    if (!quiet)
    {
        std::string text = "no quiet state after " + std::to_string(SETTLE_PASSES) +
                           " passes of 'run --once' on every client";
        // The outputs are those of the last pass. Exit codes 0 and 3 are left out, as they mean
        // that the sync itself completed.
        for (int c = 0; c < CLIENTS; ++c)
        {
            if (codes[c] != 0 && codes[c] != 3)
                text += "\n    c" + std::to_string(c) + " exit " + std::to_string(codes[c]) + ": " + outputs[c];
        }
        fail(text);
    }

    // After the loop, before holds the newest snapshots. They are used for the checks even when no
    // quiet state came, so the report also shows how the folders differ.
    FinalState state;
    for (int c = 0; c < CLIENTS; ++c)
    {
        state.clients.push_back(before[c]);
        state.clientRoots.push_back(_clients[c]->syncFolder());
        state.trashes.push_back(snapshot(_clients[c]->trashFiles()));
        state.trashRoots.push_back(_clients[c]->trashFiles());
    }
    state.server = before[CLIENTS];
    state.serverRoot = _server->filesRoot();
    state.serverDatabase = _server->root() + "/" + ACCOUNT + "/sync.db";
    for (Problem& p : checkFinalState(state, _ledger))
        fail(p.text, p.paths);
    // With every fault off, nothing should stay set aside.
    for (int c = 0; c < CLIENTS; ++c)
    {
        for (const SetAsideItem& item : setAsideItems(_clients[c]->database()))
        {
            // The two findings below only add a hint to the warning. An item counts as in sync
            // when both sides have it, as the same kind and with the same hash.
            const auto mine = state.clients[c].find(item.path);
            const auto server = state.server.find(item.path);
            const bool inSync = mine != state.clients[c].end() && server != state.server.end() &&
                                mine->second.folder == server->second.folder &&
                                mine->second.hash == server->second.hash;
            const bool besideConflict = std::any_of(
                state.clients[c].begin(), state.clients[c].end(), [&](const auto& entry) {
                    // For "notes.txt" the stem is "notes", and an entry whose path starts with
                    // "notes(Conflict_" counts as its conflict copy.
                    const std::size_t dot = item.path.rfind('.');
                    const std::string stem = dot == std::string::npos ? item.path : item.path.substr(0, dot);
                    return entry.first.rfind(stem + "(Conflict_", 0) == 0;
                });
            warn(_clients[c]->name() + " still has an item set aside after the settle: " + item.text + " (" +
                 std::to_string(item.attempts) + " attempts)" +
                 (inSync           ? " [the item is in sync with the server: the entry is stale]"
                  : besideConflict ? " [the file stands beside a conflict copy, which holds it back]"
                                   : ""));
        }
    }

    // The databases are checked with the server stopped, so that no write is under way.
    _server->stop();
    watchProcesses();
    for (auto& client : _clients)
        checkDatabase(client->name(), client->database());
    std::error_code ec;
    // The server may keep more than one database, so its whole root is searched for ".db" files.
    for (fs::recursive_directory_iterator it(_server->root(), ec), end; !ec && it != end; it.increment(ec))
    {
        if (it->path().extension() == ".db")
            checkDatabase("server", it->path().string());
    }
}

} // namespace

// Goes through ACTIVITY and not through the map, so the names come in a fixed order and those that
// never occurred show as 0.
std::string describeActivity(const std::map<std::string, int>& activity)
{
    std::string text;
    for (const auto& [name, pattern] : ACTIVITY)
    {
        const auto it = activity.find(name);
        text += (text.empty() ? "" : ", ") + std::string(name) + " " +
                std::to_string(it == activity.end() ? 0 : it->second);
    }
    return text;
}

SeedResult runSeed(const TortureOptions& options, std::uint64_t seed)
{
    SeedRun run(options, seed);
    return run.run();
}

} // namespace Nobrel::Torture
