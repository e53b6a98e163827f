/*
 * Plays sync clients against a real server and checks both its answers and the files on disk. A
 * cycle begins a transaction, uploads contents to the client's staging folder and ends the
 * transaction with a status text and the records; only a successful end moves the contents into
 * the account's files folder. The fixture's commit runs such a cycle for a client from loggedIn,
 * while locks are left to the tests. A status text such as hostA=3;hostB=1 gives the version seen
 * from each client, and the server uses it to pick the records to send and to notice a stale
 * commit.
 */
#include "tests/integration/ServerTestClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include "support/DataSyncStatusSet.h"
#include "support/Util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using Nobrel::Sync::FSSyncRecordPtr;
using Nobrel::Test::makeSyncRecord;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;

namespace fs = std::filesystem;

namespace {

class ServerSyncTest : public ::testing::Test
{
protected:
    // The quota is in bytes, applies to alice only, and 0 means none. The passwords follow the
    // pattern pw-name because loggedIn builds them that way.
    void startServer(const std::vector<std::string>& extra = {}, std::int64_t quota = 0)
    {
        ServerProcess::Account alice;
        alice.name = "alice";
        alice.password = "pw-alice";
        alice.quota = quota;
        server.addAccount(alice);
        server.addAccount("bob", "pw-bob");
        server.setExtraArgs(extra);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }

    // ASSERT macros cannot be used in a function that returns a value, so a failed login is only
    // recorded and the client is returned all the same. The friendly name is what other clients
    // read when this one holds the lock.
    ServerTestClient loggedIn(const std::string& clientId, const std::string& account = "alice")
    {
        ServerTestClient cl(server.host(), server.port(), clientId, "Friendly " + clientId);
        EXPECT_TRUE(cl.login(account, "pw-" + account));
        return cl;
    }

    /// Uploads the content and commits the records as one client cycle would.
    ServerTestClient::Reply commit(ServerTestClient& cl, const std::string& clientStatus,
                                   const std::vector<FSSyncRecordPtr>& records,
                                   const std::map<std::string, std::string>& contents)
    {
        auto begin = cl.beginTransaction();
        EXPECT_TRUE(begin);
        // The status from the begin answer is handed back when the transaction ends, so the begin
        // has to come first. If it failed, an empty text takes its place and the cycle still runs
        // to its end.
        std::string serverStatus = begin ? ServerTestClient::syncField(*begin, "RemoteStatus") : "";
        for (const auto& [path, content] : contents)
        {
            // Splits at the last slash. With the upload path staging/hostA, docs/report.txt goes
            // to the folder staging/hostA/docs under the name report.txt, and top.bin, having no
            // slash, to staging/hostA/.
            std::size_t slash = path.rfind('/');
            std::string folder = cl.uploadPath() + (slash == std::string::npos ? "/" : "/" + path.substr(0, slash));
            std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            // A refused upload is only recorded; the records are still sent, and the caller sees
            // what the server makes of them.
            EXPECT_EQ(cl.upload(folder, name, content, 0).status, 200) << path;
        }
        return cl.endTransaction(clientStatus, serverStatus, records);
    }

    std::string committedFile(const std::string& account, const std::string& path)
    {
        return server.root() + "/" + account + "/files/" + path;
    }

    ServerProcess server;
};

TEST_F(ServerSyncTest, OneClientHoldsTheLockAtATime)
{
    startServer();
    auto a = loggedIn("hostA");
    auto b = loggedIn("hostB");

    auto first = a.lock();
    EXPECT_EQ(first.field("lock", "success"), "true");
    EXPECT_EQ(first.field("lock", "uploadpath"), "staging/hostA");
    EXPECT_EQ(first.field("lock", "syncversion"), "2");

    // The reason names the holder by its friendly name. The two calls after it show that a client
    // without the lock can neither renew it nor release it for the holder.
    auto refused = b.lock();
    EXPECT_EQ(refused.field("lock", "success"), "false");
    EXPECT_NE(refused.field("lock", "reason").find("Friendly hostA"), std::string::npos);
    EXPECT_EQ(b.refreshLock().field("lock", "success"), "false");
    EXPECT_EQ(b.unlock().field("unlock", "success"), "false");

    EXPECT_EQ(a.refreshLock().field("lock", "success"), "true");
    EXPECT_EQ(a.lock().field("lock", "success"), "true"); // the holder may lock again
    EXPECT_EQ(a.unlock().field("unlock", "success"), "true");
    EXPECT_EQ(b.lock().field("lock", "success"), "true");

    // Another account's lock is its own.
    auto other = loggedIn("hostC", "bob");
    // hostB still holds alice's lock at this point, so a lock shared between accounts would refuse
    // this request.
    EXPECT_EQ(other.lock().field("lock", "success"), "true");
}

TEST_F(ServerSyncTest, AnUnrefreshedLockLapses)
{
    // The expiry is in seconds, and B's first attempt has to fall within these 0.4 s to be
    // refused.
    startServer({"--lock-expiry", "0.4"});
    auto a = loggedIn("hostA");
    auto b = loggedIn("hostB");
    ASSERT_EQ(a.lock().field("lock", "success"), "true");
    EXPECT_EQ(b.lock().field("lock", "success"), "false");
    // 600 ms without a refresh is past the expiry. A's refresh is tried before B locks, so its
    // failure comes from the lapse and not from a new holder.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(a.refreshLock().field("lock", "success"), "false"); // a lapsed lock is not renewed
    EXPECT_EQ(b.lock().field("lock", "success"), "true");
    // B holds the lock now, and the former holder is refused like anyone else.
    EXPECT_EQ(a.lock().field("lock", "success"), "false");
}

TEST_F(ServerSyncTest, OneClientsChangesReachAnother)
{
    startServer();
    auto a = loggedIn("hostA");
    auto b = loggedIn("hostB");

    // An empty server: no records, the answer's fields all present.
    auto empty = a.getSyncDelta("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->getMessageName(), "GETSYNCDELTA");
    EXPECT_EQ(ServerTestClient::syncField(*empty, "LocalStatus"), "");
    EXPECT_EQ(ServerTestClient::syncField(*empty, "RemotePeer"), "SYNCSERVER");
    EXPECT_EQ(ServerTestClient::syncField(*empty, "DOWNLOADBASEPATH"), "files");
    EXPECT_EQ(ServerTestClient::syncField(*empty, "NOBREL_SYNC_PROTOCOL_VERSION"), "2");
    EXPECT_TRUE(ServerTestClient::payloadRecords(*empty).empty());

    ASSERT_EQ(a.lock().field("lock", "success"), "true");
    // The numbers after the path are 0 for a folder or 1 for a file, then the size; the client and
    // its version follow. Sizes have to match the uploaded bytes: hello world has 11 and abc has
    // 3. The last version is 3, hence the status hostA=3.
    std::vector<FSSyncRecordPtr> records{makeSyncRecord("docs", 0, 0, "hostA", 1),
                                         makeSyncRecord("docs/report.txt", 1, 11, "hostA", 2),
                                         makeSyncRecord("top.bin", 1, 3, "hostA", 3)};
    auto answer = commit(a, "hostA=3", records, {{"docs/report.txt", "hello world"}, {"top.bin", "abc"}});
    EXPECT_EQ(answer.field("command", "result"), "true") << answer.body;
    EXPECT_EQ(a.unlock().field("unlock", "success"), "true");
    EXPECT_EQ(Nobrel::Test::readFile(committedFile("alice", "docs/report.txt")), "hello world");
    // The staging area is emptied once the transaction is in.
    EXPECT_FALSE(fs::exists(server.root() + "/alice/staging/hostA/top.bin"));

    auto delta = b.getSyncDelta("");
    ASSERT_TRUE(delta);
    EXPECT_EQ(ServerTestClient::syncField(*delta, "LocalStatus"), "hostA=3");
    EXPECT_EQ(ServerTestClient::syncField(*delta, "RemoteStatus"), "hostA=3");
    auto received = ServerTestClient::payloadRecords(*delta);
    ASSERT_EQ(received.size(), 3u);
    for (const auto& sent : records)
    {
        // Records are matched by id, so the test does not depend on the order in which the server
        // lists them.
        auto it = std::find_if(received.begin(), received.end(), [&](const FSSyncRecordPtr& r) { return r->getId() == sent->getId(); });
        ASSERT_NE(it, received.end()) << sent->getFullPath();
        EXPECT_EQ((*it)->getFullPath(), sent->getFullPath());
        EXPECT_EQ((*it)->getSize(), sent->getSize());
        EXPECT_EQ((*it)->getUpdatedPeer(), "hostA");
        EXPECT_EQ((*it)->getUpdatedVersion(), sent->getUpdatedVersion());
    }
    auto download = b.download("files/docs/report.txt");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "hello world");

    // Knowing the server's status, nothing is left to fetch; the sender gets nothing back either.
    EXPECT_TRUE(ServerTestClient::payloadRecords(*b.getSyncDelta("hostA=3")).empty());
    EXPECT_TRUE(ServerTestClient::payloadRecords(*a.getSyncDelta("hostA=3")).empty());

    // B deletes the file: a tombstone travels, the committed file goes.
    auto tombstone = makeSyncRecord("docs/report.txt", 1, 11, "hostB", 1, true);
    // hostA=3 tells the server that B has seen the file it deletes, and hostB=1 adds B's own
    // change. A tombstone has no content, so nothing is uploaded, although the record still
    // carries the size 11.
    auto deleted = commit(b, "hostA=3;hostB=1", {tombstone}, {});
    EXPECT_EQ(deleted.field("command", "result"), "true") << deleted.body;
    EXPECT_FALSE(fs::exists(committedFile("alice", "docs/report.txt")));
    // The folder has a record of its own and stays, even though it is empty now.
    EXPECT_TRUE(fs::is_directory(committedFile("alice", "docs")));
    // A asks with the status from before the deletion, so only B's change is news to it: one
    // record, not three.
    auto back = ServerTestClient::payloadRecords(*a.getSyncDelta("hostA=3"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0]->isDeleted());
    // Record paths come back with backslashes, although this one was made from docs/report.txt and
    // is stored under docs/ on disk.
    EXPECT_EQ(back[0]->getFullPath(), "docs\\report.txt");
}

TEST_F(ServerSyncTest, AStatusTextThatDoesNotParseGetsDeltaFail)
{
    startServer();
    auto a = loggedIn("hostA");
    // The failure arrives as an ordinary message under another name, so a client has to look at
    // the message name to notice it.
    auto answer = a.getSyncDelta("not a status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getMessageName(), "GETDELTAFAIL");
    int status = 0;
    EXPECT_FALSE(a.post("/app/sync/getsyncdelta?name=hostA", "not a message").body.empty());
    // A proper request after the bad ones still gets 200, so they did not cost the client its
    // session.
    a.getSyncDelta("", &status);
    EXPECT_EQ(status, 200);
}

TEST_F(ServerSyncTest, ATransactionWithoutItsContentChangesNothing)
{
    startServer();
    auto a = loggedIn("hostA");
    // Staged with the wrong size, and not staged at all.
    auto wrongSize = commit(a, "hostA=1", {makeSyncRecord("a.txt", 1, 10, "hostA", 1)}, {{"a.txt", "short"}});
    // short has 5 bytes while the record promises 10, so the staged file does not count as the
    // record's content.
    EXPECT_EQ(wrongSize.field("command", "result"), "false");
    EXPECT_EQ(wrongSize.field("command", "message"), "missingcontent");
    // a.txt is staged with its full 10 bytes this time and only b.txt is missing. The transaction
    // has to fail as a whole: the checks below find no record, an empty status and no a.txt among
    // the committed files.
    auto missing = commit(a, "hostA=2", {makeSyncRecord("a.txt", 1, 10, "hostA", 1), makeSyncRecord("b.txt", 1, 1, "hostA", 2)},
                          {{"a.txt", "0123456789"}});
    EXPECT_EQ(missing.field("command", "message"), "missingcontent");
    auto delta = a.getSyncDelta("");
    EXPECT_TRUE(ServerTestClient::payloadRecords(*delta).empty());
    EXPECT_EQ(ServerTestClient::syncField(*delta, "LocalStatus"), "");
    EXPECT_FALSE(fs::exists(committedFile("alice", "a.txt")));
}

TEST_F(ServerSyncTest, AClientThatMissedAnotherChangeIsRefused)
{
    startServer();
    auto a = loggedIn("hostA");
    auto b = loggedIn("hostB");
    // No lock is taken here: a commit without one goes through as long as no other client holds
    // it.
    ASSERT_EQ(commit(a, "hostA=1", {makeSyncRecord("shared.txt", 1, 1, "hostA", 1)}, {{"shared.txt", "A"}})
                  .field("command", "result"),
              "true");
    // B edits the same file without having seen A's version.
    auto stale = commit(b, "hostB=1", {makeSyncRecord("shared.txt", 1, 1, "hostB", 1)}, {{"shared.txt", "B"}});
    // The status hostB=1 does not mention hostA, and that is how the server can tell. The refused
    // commit must leave A's content in place.
    EXPECT_EQ(stale.field("command", "result"), "false");
    EXPECT_EQ(stale.field("command", "message"), "conflict");
    EXPECT_EQ(Nobrel::Test::readFile(committedFile("alice", "shared.txt")), "A");
    // Having seen it, B's edit goes in.
    auto informed = commit(b, "hostA=1;hostB=1", {makeSyncRecord("shared.txt", 1, 1, "hostB", 1)}, {{"shared.txt", "B"}});
    // The added hostA=1 is the only difference from the refused attempt. B can use its version 1
    // again, because the refused commit never took effect.
    EXPECT_EQ(informed.field("command", "result"), "true") << informed.body;
    EXPECT_EQ(Nobrel::Test::readFile(committedFile("alice", "shared.txt")), "B");
}

TEST_F(ServerSyncTest, ATransactionWhileAnotherClientHoldsTheLockIsRefused)
{
    startServer();
    auto a = loggedIn("hostA");
    auto b = loggedIn("hostB");
    ASSERT_EQ(a.lock().field("lock", "success"), "true");
    // commit expects the begin and the upload to succeed even now; only the end is refused. The
    // staged x.txt must therefore not turn up among the committed files.
    auto reply = commit(b, "hostB=1", {makeSyncRecord("x.txt", 1, 1, "hostB", 1)}, {{"x.txt", "x"}});
    EXPECT_EQ(reply.field("command", "message"), "locked");
    EXPECT_FALSE(fs::exists(committedFile("alice", "x.txt")));
}

TEST_F(ServerSyncTest, QuotaRefusesTransactionsThatWouldPassIt)
{
    startServer({}, 100);
    auto a = loggedIn("hostA");
    std::string sixty(60, 'q');
    // Staged bytes count against the quota too: the second file finds no room.
    EXPECT_EQ(a.upload("staging/hostA/", "one", sixty, 0).status, 200);
    // 60 bytes are staged already and 60 more would make 120, past the quota of 100, though each
    // file alone would fit.
    auto over = a.upload("staging/hostA/", "two", sixty, 0);
    EXPECT_EQ(over.status, 413);
    EXPECT_NE(over.body.find("exceededsyncsize"), std::string::npos);
    // commit uploads one again. The new bytes have to replace the 60 already staged instead of
    // adding to them, or this upload would be refused as well.
    auto fits = commit(a, "hostA=1", {makeSyncRecord("one", 1, 60, "hostA", 1)}, {{"one", sixty}});
    EXPECT_EQ(fits.field("command", "result"), "true") << fits.body;
    // One file larger than the whole quota is refused at upload already.
    auto upload = a.upload("staging/hostA/", "big", std::string(150, 'b'), 0);
    EXPECT_EQ(upload.status, 413);
    EXPECT_NE(upload.body.find("exceededsyncsize"), std::string::npos);
    // Another account has its own (unlimited) space.
    auto bob = loggedIn("hostB", "bob");
    EXPECT_EQ(commit(bob, "hostB=1", {makeSyncRecord("big", 1, 150, "hostB", 1)}, {{"big", std::string(150, 'b')}})
                  .field("command", "result"),
              "true");
}

TEST_F(ServerSyncTest, RecordsThatCannotLiveOnDiskTogetherAreRefused)
{
    startServer();
    auto a = loggedIn("hostA");
    // A file with a child.
    auto reply = commit(a, "hostA=2", {makeSyncRecord("f", 1, 1, "hostA", 1), makeSyncRecord("f/child", 1, 1, "hostA", 2)},
                        {{"f", "1"}});
    // f would have to be a file and a folder at once. The content of f/child was never uploaded
    // either, yet the answer is badrecord and not missingcontent, so the records are checked
    // against each other before their contents.
    EXPECT_EQ(reply.field("command", "message"), "badrecord");
    // Two ids for one path.
    auto first = makeSyncRecord("dup", 1, 1, "hostA", 1);
    auto second = makeSyncRecord("dup", 1, 1, "hostA", 2);
    // The second record needs an id of its own; the clash to be tested is between two different
    // items on one path, not two versions of one item.
    second->setId(Nobrel::Util::createUUIDFromString("something else"));
    reply = commit(a, "hostA=2", {first, second}, {{"dup", "1"}});
    EXPECT_EQ(reply.field("command", "message"), "duplicatepath");
}

TEST_F(ServerSyncTest, CommittedStateSurvivesARestart)
{
    startServer();
    {
        // The block ends this client before the restart; the clients below are made anew, so they
        // read host and port again and log in afresh.
        auto a = loggedIn("hostA");
        ASSERT_EQ(commit(a, "hostA=2", {makeSyncRecord("d", 0, 0, "hostA", 1), makeSyncRecord("d/keep.txt", 1, 4, "hostA", 2)},
                         {{"d/keep.txt", "keep"}})
                      .field("command", "result"),
                  "true");
        // Staged but never committed: kept in staging, not published.
        EXPECT_EQ(a.upload("staging/hostA/", "pending.txt", "pending", 0).status, 200);
    }
    std::string error;
    ASSERT_TRUE(server.restart(&error)) << error;
    auto b = loggedIn("hostB");
    auto delta = b.getSyncDelta("");
    ASSERT_TRUE(delta);
    // pending.txt does not show here: the status and the two records cover only what was
    // committed, d and d/keep.txt.
    EXPECT_EQ(ServerTestClient::syncField(*delta, "LocalStatus"), "hostA=2");
    EXPECT_EQ(ServerTestClient::payloadRecords(*delta).size(), 2u);
    EXPECT_EQ(b.download("files/d/keep.txt").body, "keep");
    auto a = loggedIn("hostA");
    auto begin = a.beginTransaction();
    ASSERT_TRUE(begin);
    // The begin answer lists what still lies in this client's staging folder. keep.txt left it
    // with the commit, so only pending.txt remains, with the 7 bytes of its content.
    auto staged = ServerTestClient::payloadRecords(*begin);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0]->getFullPath(), "pending.txt");
    EXPECT_EQ(staged[0]->getSize(), 7);
}

TEST_F(ServerSyncTest, FaultSwitchesChangeTheSyncAnswers)
{
    // Three faults at once, each showing in a different answer: the lock reports version 3 instead
    // of 2, a status text that parses still gets GETDELTAFAIL, and a commit with matching content
    // is refused.
    startServer({"--fault-delta-fail", "--fault-sync-version", "3", "--fault-refuse-transactions"});
    auto a = loggedIn("hostA");
    EXPECT_EQ(a.lock().field("lock", "syncversion"), "3");
    auto delta = a.getSyncDelta("");
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->getMessageName(), "GETDELTAFAIL");
    // The begin and the upload inside commit still have to succeed under this fault; the refusal
    // comes only at the end.
    auto reply = commit(a, "hostA=1", {makeSyncRecord("x", 1, 1, "hostA", 1)}, {{"x", "x"}});
    EXPECT_EQ(reply.field("command", "result"), "false");
    EXPECT_EQ(reply.field("command", "message"), "refused");
}

} // namespace
