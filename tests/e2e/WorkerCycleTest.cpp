// The cycle's protocol steps one at a time against the real server, including
// the server's refusals (lock held elsewhere, another protocol version, no delta,
// refused transactions, quota).
#include "engine/ApplyStep.h"
#include "engine/DeltaStep.h"
#include "engine/DownloadStep.h"
#include "engine/EndTransactionStep.h"
#include "engine/ReceiveRetry.h"
#include "engine/SendStep.h"
#include "engine/ServerLock.h"
#include "engine/SyncContext.h"
#include "engine/SyncCycle.h"
#include "engine/SyncProblems.h"
#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "local/SyncFolderMark.h"
#include "local/FolderCacheActivity.h"
#include "net/HttpSyncServer.h"
#include "net/NobrelConnector.h"
#include "platform/Platform.h"
#include "support/RecordMap.h"
#include "support/Timing.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/net/LogCapture.h"
#include "tests/support/FaultySyncServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <Poco/Message.h>
#include <Poco/UUIDGenerator.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Nobrel;
using namespace Nobrel::Test;
namespace fs = std::filesystem;

namespace {

/// A client driven step by step (the cycle's steps, without a worker's
/// thread or monitor). Its cycle is the worker's without the login attempts
/// that follow a failed step, so that a test sees the next cycle log in.
class SteppedClient
{
public:
    // The caller opens the database beforehand; the constructor prepares the folders, builds the
    // connection and logs in straight away, so the server must already be running. The
    // initialisers follow the order of the fields below: the context is built first, because the
    // problems and the lock are both built from it.
    SteppedClient(const std::string& folder, std::shared_ptr<Sync::FSSyncDB> db, const std::string& url,
                  const std::string& friendly, const std::string& clientId = "")
        : _db(db), _context(Platform::Platform::instance().fileSystem(), folder + "/sync", folder + "/data", db,
                            _report),
          _problems(_context), _lock(_context)
    {
        fs::create_directories(folder + "/sync");
        fs::create_directories(folder + "/data");
        Sync::SyncFolderMark::write(folder + "/sync", "folder-1");
        SyncSettings settings;
        settings.url = url;
        settings.profile = "alice";
        settings.password = "pw";
        // An empty id draws a random one, which makes a new client. A test that rebuilds a client
        // after a server restart passes the former id, so that the records in its database and on
        // the server still belong to the same client.
        settings.clientId =
            clientId.empty() ? Poco::UUIDGenerator::defaultGenerator().createOne().toString() : clientId;
        settings.friendlyName = friendly;
        settings.serverOs = "NOBREL_LINUX";
        _context.clientId = settings.clientId;
        _context.friendlyName = friendly;
        // Copied once at construction: 7 under this fixture. The steps may change the copy in the
        // context, and the tests read it back to see whether a failure slowed the client down.
        _context.fixedInterval = Timing::current().fixedIntervalSec;
        _context.server = std::make_shared<Sync::HttpSyncServer>(std::make_shared<NobrelConnector>(settings, false),
                                                                 _context.clientId, friendly, "NOBREL_LINUX");
        // The outcome is kept and not asserted, so a test that depends on the login checks
        // authenticated() itself.
        _context.authenticated = _context.server->login().loggedIn;
    }

    bool authenticated() const { return _context.authenticated; }

    /// From now on the client's server fails the calls chosen on it.
    FaultySyncServer& faulty()
    {
        // Wrapped once, around the server that is already logged in. Later calls return the same
        // wrapper, so its call counts run on over several cycles; the constructor's login came
        // before it and is not among them.
        if (!_faulty)
        {
            _faulty = std::make_shared<FaultySyncServer>(_context.server);
            _context.server = _faulty;
        }
        return *_faulty;
    }
    int fixedInterval() const { return _context.fixedInterval; }
    bool deltaReceived() const { return _context.deltaReceived; }
    std::size_t remoteCount() const { return _delta.records.size(); }
    std::size_t sendCount() const { return _delta.sendList.size(); }
    const std::string& cycleError() const { return _context.cycleError; }

    const std::string& clientId() const { return _context.clientId; }
    const std::string& getSyncFolder() const { return _context.syncFolder; }

    // Reads on to the end of what was reported, so a second call without new notifications returns
    // an empty string. Tests use that to show that a later cycle told the user nothing.
    std::string lastNotification()
    {
        std::string last;
        for (std::string m = nextNotification(); !m.empty(); m = nextNotification())
            last = m;
        return last;
    }

    // Counts what the database holds, not what went over the wire: after an end of transaction
    // whose answer is lost the count is 0, although the server has the file.
    std::size_t uploadedActivities()
    {
        std::vector<Sync::FSActivityPtr> entries;
        _db->getActivities(entries);
        return entries.size();
    }

    // An empty string means that nothing is left to read. The report keeps its entries and only
    // the position moves, so each notification is handed out once.
    std::string nextNotification()
    {
        if (_told >= _report.notifications.size())
            return std::string();
        return _report.notifications[_told++];
    }

    bool doLock() { return _lock.take(); }
    bool doUnlock() { return _lock.giveBack(); }
    /// The delta step; true when it brought something to do.
    bool doGetSyncDelta(bool& received)
    {
        // The delta is kept in the client for the later steps and for remoteCount() and
        // sendCount(). The two results differ on purpose: an empty delta sets received to true and
        // still returns false, while a refused one gives false for both.
        _delta = Sync::DeltaStep(_context, _problems).run();
        received = _delta.received;
        return _delta.hasWork;
    }

    /// One cycle as the worker runs it.
    bool cycle() { return Sync::SyncCycle(_context).run(); }
    // Collects the lines of every cycle this client has run; nothing here clears them between
    // cycles.
    const std::vector<std::string>& statuses() const { return _report.statuses; }

    /// Lock, receive, send, unlock, as one cycle does.
    bool fullCycle()
    {
        _problems.load();
        // Without the lock the cycle ends here and sends no unlock, since there is nothing this
        // client knows it holds.
        if (!doLock())
            return false;
        bool received = false;
        bool go = doGetSyncDelta(received);
        // Starts from whether the delta arrived. A refused delta skips receiving and sending and
        // falls through to the unlock; an empty one counts as a successful cycle with nothing to
        // do.
        bool ok = received;
        if (go)
        {
            const Sync::Downloads downloads = Sync::DownloadStep(_context, _delta.downloadBasePath).run(_delta.records);
            ok = downloads.ok;
            if (ok)
            {
                const Sync::ApplyResult applied = Sync::ApplyStep(_context, _problems, _delta, downloads).run();
                ok = applied.ok;
                // Clearing the records is what opens the way for sending further down. When the
                // apply step succeeds without being settled, the records stay and the local
                // changes wait for a later cycle.
                if (applied.settled)
                    _delta.records.clear();
            }
        }
        // Runs after the apply step and before sending, so an item set aside earlier is received,
        // or meets a local edit, before this cycle's local changes go out.
        if (ok)
            Sync::retryReceiveProblems(_context, _problems, _delta);
        // Sending needs three things: receiving went well, no server record is left unsettled, and
        // there is something to send. Local changes thus go out on top of a server state this
        // client has already taken in.
        if (ok && _delta.records.empty() && !_delta.sendList.empty())
        {
            _context.deltaReceived = true;
            // The upload path comes from the lock, so this step belongs between a successful
            // doLock() and the doUnlock() below.
            Sync::SendStep sending(_context, _problems, _lock.uploadPath());
            // No value means that no transaction was opened; then nothing is uploaded and there is
            // nothing to end.
            const std::optional<Sync::Transaction> transaction = sending.begin();
            if (transaction)
            {
                const Sync::Sent sent = sending.run(*transaction);
                // The transaction is ended only when the sending as a whole went well. Single
                // items set aside do not prevent that; they are handed over so that the step can
                // tell them from what was really sent.
                if (sent.ok)
                    Sync::EndTransactionStep(_context, _problems, *transaction, sent.aside).run();
            }
        }
        // Reached from every path that took the lock, also after a failed delta, download or apply
        // step; otherwise the server would go on refusing the other clients.
        doUnlock();
        // The delta belongs to one cycle. After fullCycle() both counts therefore read 0 whatever
        // was transferred, and a test that wants them has to call the steps itself.
        _delta = Sync::Delta();
        // Speaks for the receiving half alone: nothing in the sending block changes it. A cycle
        // whose upload or transaction failed can still return true, so tests of sending look at
        // notifications, problems or the server's files instead.
        return ok;
    }

private:
    std::shared_ptr<Sync::FSSyncDB> _db;
    // Declared before the context, which is constructed with it; moving it below would hand the
    // context an object that does not exist yet.
    RecordingReport _report;
    std::size_t _told = 0;
    Sync::SyncContext _context;
    Sync::SyncProblems _problems;
    Sync::ServerLock _lock;
    Sync::Delta _delta;
    std::shared_ptr<FaultySyncServer> _faulty;
};

// Each test gets its own folder, server and list of databases. A test starts the server first,
// then creates its clients with worker(), and calls scan() to turn edits on disk into recorded
// changes before a cycle can send them.
class WorkerSteps : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The two intervals differ from each other so that a test can tell which one is in force:
        // 7 after a normal step, 11 after a failure. The timing is shared by the whole process,
        // hence the reset in TearDown().
        Timing t;
        t.fixedIntervalSec = 7;
        t.failedIntervalSec = 11;
        Timing::set(t);
    }
    void TearDown() override { Timing::set(Timing()); }

    // The account and the arguments are set before the start. A failed assertion in here leaves
    // only this helper, not the test that called it.
    void startServer(const std::vector<std::string>& args = {}, std::int64_t quota = 0)
    {
        server.addAccount(ServerProcess::Account{"alice", "pw", "", "", quota});
        server.setExtraArgs(args);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }

    // The data folder has to exist before the database can be opened in it, and the database has
    // to be open before the client is built. Databases are listed in order of creation: dbs[0]
    // belongs to the first worker, dbs.back() to the latest.
    std::unique_ptr<SteppedClient> worker(const std::string& name)
    {
        auto db = std::make_shared<Sync::FSSyncDB>();
        fs::create_directories(dir.file(name) + "/data");
        db->openDB(dir.file(name) + "/data/syncclient.db", "");
        dbs.push_back(db);
        return std::make_unique<SteppedClient>(dir.file(name), db, server.url(), name);
    }

    /// Records the folder's content as local changes, as a scan would.
    void scan(SteppedClient& w, Sync::FSSyncDB& db);

    // Declared first and so destroyed last: the databases and the server are gone before the
    // folder they work in.
    TempDir dir;
    ServerProcess server;
    // Holds the databases apart from the clients, so a test can throw a client away and build
    // another on the same open database, as if the program had been restarted.
    std::vector<std::shared_ptr<Sync::FSSyncDB>> dbs;
};

} // namespace

// Both workers log in as the same account, which is why they compete for one lock.
TEST_F(WorkerSteps, LockHeldByAnotherClientIsRefusedUntilReleased)
{
    startServer();
    auto a = worker("PCA");
    auto b = worker("PCB");
    ASSERT_TRUE(a->authenticated());
    ASSERT_TRUE(a->doLock());
    EXPECT_FALSE(b->doLock());
    EXPECT_TRUE(b->authenticated()); // a refusal is not a login problem
    EXPECT_TRUE(a->doUnlock());
    EXPECT_TRUE(b->doLock());
    EXPECT_TRUE(b->doUnlock());
}

TEST_F(WorkerSteps, AnotherProtocolVersionStopsTheCycleAndSlowsDown)
{
    startServer({"--fault-sync-version", "3"});
    auto a = worker("PCA");
    EXPECT_FALSE(a->doLock());
    EXPECT_EQ(a->nextNotification(), "Failure: Incompatible Versions");
    // 11 is the interval for failures from SetUp(); the client started with 7.
    EXPECT_EQ(a->fixedInterval(), 11);
}

TEST_F(WorkerSteps, RefusedDeltaLeavesNothingReceived)
{
    startServer({"--fault-delta-fail"});
    auto a = worker("PCA");
    ASSERT_TRUE(a->doLock());
    bool received = false;
    EXPECT_FALSE(a->doGetSyncDelta(received));
    EXPECT_FALSE(received);
    EXPECT_FALSE(a->deltaReceived());
    EXPECT_EQ(a->fixedInterval(), 11);
    // A refused delta does not give the lock back, so a test that drives the steps itself has to.
    a->doUnlock();
}

// The counterpart of the refused delta: the return value is false in both, but here the delta
// counts as received and the interval stays at 7.
TEST_F(WorkerSteps, EmptyDeltaCountsAsReceivedWithNothingToDo)
{
    startServer();
    auto a = worker("PCA");
    ASSERT_TRUE(a->doLock());
    bool received = false;
    EXPECT_FALSE(a->doGetSyncDelta(received));
    EXPECT_TRUE(received);
    EXPECT_TRUE(a->deltaReceived());
    EXPECT_EQ(a->remoteCount(), 0u);
    EXPECT_EQ(a->sendCount(), 0u);
    EXPECT_EQ(a->fixedInterval(), 7);
    a->doUnlock();
}

TEST_F(WorkerSteps, ACycleSendsTheLocalChangesAndAnotherClientsCycleReceivesThem)
{
    startServer();
    auto a = worker("PCA");
    auto b = worker("PCB");
    fs::create_directories(a->getSyncFolder() + "/docs");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/docs/note.txt", "hello");
    scan(*a, *dbs[0]);
    ASSERT_TRUE(a->cycle());
    EXPECT_EQ(readFile(server.root() + "/alice/files/docs/note.txt"), "hello");
    // The status line follows the steps: receive (nothing), then send.
    const std::vector<std::string> told = a->statuses();
    const std::vector<std::string> first = {"Checking Server...",   "Getting Server Changes...", "Downloading Files...",
                                            "Completing to Local...", "Idle",                   "Sending to Server...",
                                            "Sending Files..."};
    // Seven fixed lines, then at least three more: an upload line, the completing line and the
    // final idle line. The number of upload lines is left open, so the end of the list is checked
    // from the back.
    ASSERT_GE(told.size(), first.size() + 3);
    EXPECT_EQ(std::vector<std::string>(told.begin(), told.begin() + first.size()), first);
    EXPECT_EQ(told[first.size()].rfind("UL: ", 0), 0u) << told[first.size()];
    EXPECT_EQ(told[told.size() - 2], "Completing to Server...");
    EXPECT_EQ(told.back(), "Idle");

    ASSERT_TRUE(b->cycle());
    EXPECT_EQ(readFile(b->getSyncFolder() + "/docs/note.txt"), "hello");
    // The database names paths with backslashes, while the same file is reached on disk with
    // forward slashes.
    EXPECT_TRUE(dbs[1]->getRecordByPath("docs\\note.txt"));
    // The space at the end is part of the text. Reading it here also empties B's list, so the
    // check at the end of the test sees B's second cycle alone.
    EXPECT_EQ(b->lastNotification(), "1 changed ");
    // Nothing is left to do for either.
    ASSERT_TRUE(a->cycle());
    ASSERT_TRUE(b->cycle());
    EXPECT_EQ(readFile(a->getSyncFolder() + "/docs/note.txt"), "hello");
    // A's notifications were not read before, so this covers both of its cycles: neither sending
    // nor the idle cycle tells the user anything.
    EXPECT_EQ(a->lastNotification(), "");
    EXPECT_EQ(b->lastNotification(), "");
}

TEST_F(WorkerSteps, RefusedTransactionIsReportedToTheUser)
{
    startServer({"--fault-refuse-transactions"});
    auto a = worker("PCA");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/note.txt", "hello");
    scan(*a, *dbs.back());
    // The result is left unchecked because it covers receiving, which works here; the refusal
    // shows in the notification.
    a->fullCycle();
    EXPECT_EQ(a->lastNotification(), "Failed Sync");
}

TEST_F(WorkerSteps, ExhaustedQuotaIsReportedToTheUser)
{
    // A quota of 10 against a file of 100 characters, so the single file cannot fit.
    startServer({}, 10);
    auto a = worker("PCA");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/big.txt", std::string(100, 'x'));
    scan(*a, *dbs.back());
    a->fullCycle();
    // The user is told why, and the file waits as one item set aside.
    std::vector<std::string> told;
    // Collects every notification instead of reading the last one, as the quota message need not
    // be the final thing the cycle reports.
    for (std::string m = a->nextNotification(); !m.empty(); m = a->nextNotification())
        told.push_back(m);
    EXPECT_NE(std::find(told.begin(), told.end(), "Exceed Sync Quota: Upgrade"), told.end());
    std::vector<Sync::SyncProblem> problems;
    ASSERT_TRUE(dbs.back()->getProblems(problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].reason, "the account's storage on the server is full; will retry");
}

TEST_F(WorkerSteps, SecondCycleWithoutChangesTransfersNothing)
{
    startServer();
    auto a = worker("PCA");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/note.txt", "hello");
    scan(*a, *dbs.back());
    EXPECT_TRUE(a->fullCycle());
    EXPECT_EQ(a->uploadedActivities(), 1u);
    // The second cycle is driven by hand as far as the delta, because fullCycle() would have reset
    // the counts to 0 in any case. Both counts are unsigned, so a sum of 0 means that each is 0.
    ASSERT_TRUE(a->doLock());
    bool received = false;
    EXPECT_FALSE(a->doGetSyncDelta(received));
    EXPECT_TRUE(received);
    EXPECT_EQ(a->remoteCount() + a->sendCount(), 0u);
    a->doUnlock();
}

TEST_F(WorkerSteps, UploadCutMidwayResumesFromWhatTheServerHolds)
{
    // The cut comes at 60000, well inside the 200000 characters of the file, and happens once, so
    // the second cycle can finish the upload.
    startServer({"--fault-cut-after", "60000", "--fault-cut-times", "1"});
    auto a = worker("PCA");
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content += std::to_string(i % 10);
    Nobrel::Test::writeFile(a->getSyncFolder() + "/large.bin", content);
    scan(*a, *dbs.back());

    a->fullCycle(); // the upload is cut: the server refuses to commit a file it does not hold
    EXPECT_FALSE(fs::exists(server.root() + "/alice/files/large.bin"));

    // Capturing starts after the interrupted cycle, so the single resume message counted below
    // belongs to the second one.
    LogCapture log("Sync");
    a->fullCycle();
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "Local and Remote Checksum Match: Resuming Upload from "), 1)
        << log.all();
    EXPECT_EQ(readFile(server.root() + "/alice/files/large.bin"), content);
}

// Both clients first agree on "first". From there B's edit reaches the server, A fails to fetch
// it, and A's own edit is made before the retry; this way the retried download and the local
// change meet in one cycle.
TEST_F(WorkerSteps, AServerChangeSetAsideMeetsALocalEditAndBothAreKept)
{
    startServer();
    auto a = worker("PCA");
    auto b = worker("PCB");
    const std::string onA = a->getSyncFolder() + "/f.txt";
    const std::string onB = b->getSyncFolder() + "/f.txt";
    Nobrel::Test::writeFile(onA, "first");
    scan(*a, *dbs[0]);
    ASSERT_TRUE(a->fullCycle());
    ASSERT_TRUE(b->fullCycle());
    ASSERT_EQ(readFile(onB), "first");
    Nobrel::Test::writeFile(onB, "edited on B");
    scan(*b, *dbs[1]);
    ASSERT_TRUE(b->fullCycle());

    // A cannot get B's version: every try of the download is cut. It is set
    // aside (to be tried again a second later), and the cycle still succeeds.
    Timing quick = Timing::current();
    quick.problemRetrySec = 1;
    quick.problemRetryMaxSec = 1;
    Timing::set(quick);
    // Taken before the client is replaced, since a client built without an id would get a random
    // one and count as a different machine.
    const std::string clientId = a->clientId();
    std::string error;
    // No limit on the number of cuts this time, so repeated tries fail as well. A cut at 2 falls
    // inside "edited on B", which has 11 characters.
    server.setExtraArgs({"--fault-cut-after", "2"});
    ASSERT_TRUE(server.restart(&error)) << error;
    a = std::make_unique<SteppedClient>(dir.file("PCA"), dbs[0], server.url(), "PCA", clientId);
    EXPECT_TRUE(a->fullCycle());
    EXPECT_EQ(readFile(onA), "first");
    std::vector<Sync::SyncProblem> problems;
    ASSERT_TRUE(dbs[0]->getProblems(problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, Sync::SyncProblem::Receive);
    EXPECT_EQ(problems[0].reason, "the download failed; will retry");
    // The length of "first" is 5, that of B's version 11. Had the record already taken B's size,
    // the set-aside change would look received although the file on disk is still the old one.
    EXPECT_EQ(dbs[0]->getRecordByPath("f.txt")->getSize(), 5); // still "first" as far as A knows

    // A's user edits the file meanwhile: both versions stay, A's goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    server.setExtraArgs({});
    ASSERT_TRUE(server.restart(&error)) << error;
    a = std::make_unique<SteppedClient>(dir.file("PCA"), dbs[0], server.url(), "PCA", clientId);
    // Written after the wait of 1.1 seconds, which is longer than the retry time of 1 second, so
    // the item set aside is due when the next cycle runs.
    Nobrel::Test::writeFile(onA, "edited on A");
    ::utimensat(AT_FDCWD, onA.c_str(), nullptr, 0);
    scan(*a, *dbs[0]);
    ASSERT_TRUE(a->fullCycle());
    EXPECT_EQ(readFile(onA), "edited on A");
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(a->getSyncFolder()))
    {
        // Searching backwards from position 0 tests for a prefix: "f(Conflict_" matches a copy,
        // while f.txt itself does not.
        if (entry.path().filename().string().rfind("f(Conflict_", 0) == 0)
        {
            ++copies;
            EXPECT_EQ(readFile(entry.path().string()), "edited on B");
        }
    }
    EXPECT_EQ(copies, 1);
    // The conflict arose while receiving, and A's recorded edit still went out in the same cycle
    // under the original name; B's version lives on in the copy.
    EXPECT_EQ(readFile(server.root() + "/alice/files/f.txt"), "edited on A");
    problems.clear();
    ASSERT_TRUE(dbs[0]->getProblems(problems));
    EXPECT_TRUE(problems.empty());
}

// A transaction can succeed while one of its changes stays behind. The test guards against
// treating that change as sent, which would let the next server version overwrite the user's edit.
TEST_F(WorkerSteps, ALocalChangeKeptBackIsNeverTakenAsSent)
{
    startServer();
    auto a = worker("PCA");
    auto b = worker("PCB");
    const std::string fOnA = a->getSyncFolder() + "/f.txt";
    Nobrel::Test::writeFile(fOnA, "first version");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/g.txt", "to be deleted");
    scan(*a, *dbs[0]);
    ASSERT_TRUE(a->fullCycle());
    ASSERT_TRUE(b->fullCycle());

    // A edits f and deletes g; f's upload is cut, so only g's deletion goes.
    Nobrel::Test::writeFile(fOnA, std::string(5000, 'A'));
    fs::remove(a->getSyncFolder() + "/g.txt");
    scan(*a, *dbs[0]);
    const std::string clientA = a->clientId();
    const std::string clientB = b->clientId();
    std::string error;
    // The cut at 100 hits the new f.txt of 5000 characters. Deleting g.txt needs no upload, so
    // that change still gets through.
    server.setExtraArgs({"--fault-cut-after", "100", "--fault-cut-times", "1"});
    ASSERT_TRUE(server.restart(&error)) << error;
    a = std::make_unique<SteppedClient>(dir.file("PCA"), dbs[0], server.url(), "PCA", clientA);
    // True although f.txt was not sent: the file is set aside, and the transaction ends with the
    // deletion alone.
    ASSERT_TRUE(a->fullCycle());
    EXPECT_FALSE(fs::exists(server.root() + "/alice/files/g.txt"));
    EXPECT_EQ(readFile(server.root() + "/alice/files/f.txt"), "first version");

    // B edits f meanwhile. When A hears of it, both edits are kept: A's was
    // never sent, so B's cannot take its place.
    server.setExtraArgs({});
    ASSERT_TRUE(server.restart(&error)) << error;
    b = std::make_unique<SteppedClient>(dir.file("PCB"), dbs[1], server.url(), "PCB", clientB);
    Nobrel::Test::writeFile(b->getSyncFolder() + "/f.txt", "B's edit");
    scan(*b, *dbs[1]);
    ASSERT_TRUE(b->fullCycle());
    // Built again because the server was restarted since A's last login. The database is the same,
    // so the unsent edit of f.txt is still known.
    a = std::make_unique<SteppedClient>(dir.file("PCA"), dbs[0], server.url(), "PCA", clientA);
    ASSERT_TRUE(a->fullCycle());
    EXPECT_EQ(readFile(fOnA), std::string(5000, 'A'));
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(a->getSyncFolder()))
    {
        if (entry.path().filename().string().rfind("f(Conflict_", 0) == 0)
        {
            ++copies;
            EXPECT_EQ(readFile(entry.path().string()), "B's edit");
        }
    }
    EXPECT_EQ(copies, 1);
    // As with any conflict, A's edit waits beside the copy until the user has
    // looked at both.
    EXPECT_EQ(readFile(server.root() + "/alice/files/f.txt"), "B's edit");
}

// Follows one file through three contents. "one" is on the server, "two two" is recorded by a
// scan, and "three three three" is on disk only; the last must not go out unnoticed while a
// conflict copy is waiting.
TEST_F(WorkerSteps, AChangeBesideAConflictCopyWaitsForTheUserWithAReasonThatSaysSo)
{
    startServer();
    auto a = worker("PCA");
    const std::string onA = a->getSyncFolder() + "/f.txt";
    Nobrel::Test::writeFile(onA, "one");
    scan(*a, *dbs[0]);
    ASSERT_TRUE(a->fullCycle());

    // An edit is recorded; before it goes, a conflict copy lies beside the file
    // and the file changes again (a change the scan no longer records).
    Nobrel::Test::writeFile(onA, "two two");
    scan(*a, *dbs[0]);
    // Made by hand in the naming pattern of a conflict copy for f.txt; no second client takes part
    // in this test.
    const std::string copy = a->getSyncFolder() + "/f(Conflict_PCB_2026-01-01-00-00-00).txt";
    Nobrel::Test::writeFile(copy, "theirs");
    // Lets more than a second pass, so that the next write gets a clearly later file time even
    // where times are compared in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Nobrel::Test::writeFile(onA, "three three three");
    ASSERT_TRUE(a->fullCycle());
    std::vector<Sync::SyncProblem> problems;
    ASSERT_TRUE(dbs[0]->getProblems(problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].reason, "it changed since it was recorded and a conflict copy lies beside it: compare the "
                                  "two and remove the copy, then it goes");
    // Neither of the later contents went out: not the recorded one, which is no longer on disk,
    // nor the one on disk, which was not recorded.
    EXPECT_EQ(readFile(server.root() + "/alice/files/f.txt"), "one");

    // The user removes the copy: the file as it is now goes, and nothing waits.
    fs::remove(copy);
    scan(*a, *dbs[0]);
    ASSERT_TRUE(a->fullCycle());
    EXPECT_EQ(readFile(server.root() + "/alice/files/f.txt"), "three three three");
    problems.clear();
    ASSERT_TRUE(dbs[0]->getProblems(problems));
    EXPECT_TRUE(problems.empty());
}

TEST_F(WorkerSteps, AStoreThatCannotBeSavedIsAnErrorTheStatusShows)
{
    startServer();
    auto a = worker("PCA");
    auto b = worker("PCB");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/f.txt", "content");
    scan(*a, *dbs[0]);
    ASSERT_TRUE(a->fullCycle());

    // B's database refuses every new record.
    sqlite3* other = nullptr;
    // A second connection to B's database file. The trigger becomes part of the stored schema, so
    // it also acts on the inserts B makes through its own connection.
    ASSERT_EQ(sqlite3_open((dir.file("PCB") + "/data/syncclient.db").c_str(), &other), SQLITE_OK);
    // RAISE(ROLLBACK) fails the insert and also undoes the transaction around it, so nothing of
    // that save remains in the database.
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON OBJECT BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_FALSE(b->fullCycle());
    EXPECT_EQ(b->cycleError(), "Error: the local database could not be saved");
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // Once the database takes it again, the same changes are applied and saved.
    EXPECT_TRUE(b->fullCycle());
    // The error text does not outlast the failure: a cycle that saves successfully leaves it
    // empty.
    EXPECT_EQ(b->cycleError(), "");
    EXPECT_TRUE(dbs[1]->getRecordByPath("f.txt"));
}

TEST_F(WorkerSteps, StagedFileOfTheSameSizeIsSkippedOnlyWhenItsContentMatches)
{
    struct Case
    {
        const char* name;
        const char* editedTo; // null: unchanged
        const char* logged;
    };
    // Both texts have 11 characters, so size alone cannot tell them apart. Unchanged content is to
    // be skipped; the edit in capitals has to be uploaded again in spite of the matching size.
    const Case cases[] = {
        {"unchanged", nullptr, "FS Skip OK: "},
        {"same-size edit", "HELLO WORLD", "FS Upload OK: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case runs its own server and folder, so a file staged in the first cannot influence
        // the second. The fixture's server is not started here.
        ServerProcess local;
        local.addAccount("alice", "pw");
        local.setExtraArgs({"--fault-refuse-transactions"});
        std::string error;
        ASSERT_TRUE(local.start(&error)) << error;
        auto db = std::make_shared<Sync::FSSyncDB>();
        const std::string folder = dir.file(std::string("skip-") + (c.editedTo ? "edit" : "same"));
        fs::create_directories(folder + "/data");
        db->openDB(folder + "/data/syncclient.db", "");
        // Needed for scan(), which accepts only databases found in this list.
        dbs.push_back(db);
        auto a = std::make_unique<SteppedClient>(folder, db, local.url(), "PCA");
        Nobrel::Test::writeFile(a->getSyncFolder() + "/note.txt", "hello world");
        scan(*a, *db);
        a->fullCycle(); // uploaded and staged, but the transaction is refused

        // The server comes back willing; the file may have changed meanwhile
        // without changing its size.
        local.setExtraArgs({});
        ASSERT_TRUE(local.restart(&error)) << error;
        const std::string clientId = a->clientId();
        // Keeps the client id, and with it the same client in the eyes of the server that holds
        // the staged file.
        a = std::make_unique<SteppedClient>(folder, db, local.url(), "PCA", clientId);
        if (c.editedTo)
        {
            Nobrel::Test::writeFile(a->getSyncFolder() + "/note.txt", c.editedTo);
            ::utimensat(AT_FDCWD, (a->getSyncFolder() + "/note.txt").c_str(), nullptr, 0);
            // Only the edited case scans again. The unchanged one still has its recorded change
            // from before the refusal, and a scan that finds nothing new would fail the test.
            scan(*a, *db);
        }
        LogCapture log("Sync");
        a->fullCycle();
        EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, c.logged), 1) << log.all();
        EXPECT_EQ(readFile(local.root() + "/alice/files/note.txt"), c.editedTo ? c.editedTo : "hello world");
    }
}

void WorkerSteps::scan(SteppedClient& w, Sync::FSSyncDB& db)
{
    std::shared_ptr<Sync::FSSyncDB> shared;
    // The scanner needs shared ownership, but the tests pass a plain reference; the matching
    // pointer is looked up by address. A database that is not in the list fails the assertion
    // below.
    for (const auto& candidate : dbs)
        shared = candidate.get() == &db ? candidate : shared;
    ASSERT_TRUE(shared);
    Sync::FolderCacheActivity scanner(w.getSyncFolder(), shared, w.clientId(), "PC", "NOBREL_LINUX", "");
    ASSERT_TRUE(scanner.start());
    // The scan runs on its own after start(); without waiting, a cycle could begin before the
    // changes are recorded.
    scanner.wait();
    // Calling scan() therefore claims that something changed since the last one. A scan of an
    // untouched folder fails the test.
    ASSERT_TRUE(scanner.hasChanges());
}

// ---------------------------------------------------------------------------
// Calls to the server that fail at chosen points of the cycle.

TEST_F(WorkerSteps, ALockThatBreaksEndsTheCycleAndTheNextOneLogsInAgain)
{
    startServer();
    auto a = worker("PCA");
    auto b = worker("PCB");
    using Call = FaultySyncServer::Call;
    // Granted by the server, but the answer never arrives.
    a->faulty().failOn(Call::Lock, 1, {Sync::CallStatus::Broken, true, true, ""});
    EXPECT_FALSE(a->fullCycle());
    EXPECT_FALSE(a->authenticated());
    // Neither call was made, since fullCycle() returns as soon as the lock fails.
    EXPECT_EQ(a->faulty().count(Call::Delta), 0);
    EXPECT_EQ(a->faulty().count(Call::Unlock), 0);
    // The server still holds it for A, whose next cycle logs in, then locks
    // again and gives it back.
    EXPECT_FALSE(b->doLock());
    // This cycle is used up by the login and returns false; the one after it does the work.
    EXPECT_FALSE(a->fullCycle());
    EXPECT_TRUE(a->authenticated());
    EXPECT_TRUE(a->fullCycle());
    EXPECT_TRUE(b->doLock());
    b->doUnlock();
}

TEST_F(WorkerSteps, ADeltaCutOffAppliesNothingReleasesTheLockAndTheNextCycleBringsIt)
{
    startServer();
    auto a = worker("PCA");
    auto b = worker("PCB");
    fs::create_directories(a->getSyncFolder() + "/docs");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/docs/report.txt", "the report");
    scan(*a, *dbs[0]);
    ASSERT_TRUE(a->fullCycle());

    b->faulty().failOn(FaultySyncServer::Call::Delta, 1);
    EXPECT_FALSE(b->fullCycle());
    EXPECT_FALSE(b->authenticated());
    EXPECT_FALSE(b->deltaReceived());
    EXPECT_FALSE(fs::exists(b->getSyncFolder() + "/docs"));
    EXPECT_FALSE(dbs[1]->getRecordByPath("docs\\report.txt"));
    EXPECT_EQ(b->faulty().count(FaultySyncServer::Call::Download), 0);
    // The unlock is still sent after the broken delta, and it takes effect: A can take the lock
    // right afterwards.
    EXPECT_EQ(b->faulty().count(FaultySyncServer::Call::Unlock), 1);
    ASSERT_TRUE(a->doLock());
    a->doUnlock();

    EXPECT_FALSE(b->fullCycle()); // logs in again
    ASSERT_TRUE(b->fullCycle());
    EXPECT_EQ(readFile(b->getSyncFolder() + "/docs/report.txt"), "the report");
}

TEST_F(WorkerSteps, AnUploadThatFailsAfterTheTransactionBeganIsSetAsideAndSentNextTime)
{
    startServer();
    auto a = worker("PCA");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/one.txt", "first file");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/two.txt", "second file");
    scan(*a, *dbs[0]);
    // Reported as failed and not as broken: the connection still counts as good, so the client
    // stays logged in and the next cycle can send at once.
    a->faulty().failOn(FaultySyncServer::Call::Upload, 1, {Sync::CallStatus::Failed, false, false, ""});
    ASSERT_TRUE(a->fullCycle());
    EXPECT_EQ(a->faulty().count(FaultySyncServer::Call::End), 1);
    EXPECT_TRUE(a->authenticated());
    const bool oneSent = fs::exists(server.root() + "/alice/files/one.txt");
    const bool twoSent = fs::exists(server.root() + "/alice/files/two.txt");
    // The order of the two uploads is not laid down, so the test asks only that exactly one of the
    // files arrived.
    EXPECT_NE(oneSent, twoSent);
    std::vector<Sync::SyncProblem> problems;
    ASSERT_TRUE(dbs[0]->getProblems(problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, Sync::SyncProblem::Send);
    EXPECT_EQ(problems[0].reason, "the upload failed; will retry");

    ASSERT_TRUE(a->fullCycle());
    EXPECT_EQ(readFile(server.root() + "/alice/files/one.txt"), "first file");
    EXPECT_EQ(readFile(server.root() + "/alice/files/two.txt"), "second file");
    problems.clear();
    ASSERT_TRUE(dbs[0]->getProblems(problems));
    EXPECT_TRUE(problems.empty());
}

TEST_F(WorkerSteps, AnEndTransactionWhoseAnswerIsLostIsNotSentTwice)
{
    startServer();
    auto a = worker("PCA");
    auto b = worker("PCB");
    Nobrel::Test::writeFile(a->getSyncFolder() + "/note.txt", "hello");
    scan(*a, *dbs[0]);
    // The server commits; the client hears nothing and counts its login gone.
    a->faulty().failOn(FaultySyncServer::Call::End, 1, {Sync::CallStatus::Broken, true, true, ""});
    // The return value is not checked, because the lost answer concerns sending, which it does not
    // cover.
    a->fullCycle();
    EXPECT_FALSE(a->authenticated());
    EXPECT_EQ(readFile(server.root() + "/alice/files/note.txt"), "hello");
    // The file is on the server, but without an answer the client has recorded no activity for it.
    // The following cycles have to find out from the server that the change is already there.
    EXPECT_EQ(a->uploadedActivities(), 0u);

    EXPECT_FALSE(a->fullCycle()); // logs in again
    ASSERT_TRUE(a->fullCycle());
    ASSERT_TRUE(b->fullCycle());
    EXPECT_EQ(readFile(b->getSyncFolder() + "/note.txt"), "hello");
    // One more cycle after B has received the file, to show that A's own change does not come back
    // to it as something new.
    ASSERT_TRUE(a->fullCycle());
    EXPECT_EQ(readFile(a->getSyncFolder() + "/note.txt"), "hello");
    // Nothing of it was uploaded again.
    EXPECT_EQ(a->faulty().count(FaultySyncServer::Call::Upload), 1);
}
