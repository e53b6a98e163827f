// The sync protocol's typed calls against the real nobrel-server: each call
// that goes through, and the server's refusal of it.
#include "net/HttpSyncServer.h"
#include "net/NobrelConnector.h"
#include "tests/support/TestSettings.h"
#include "support/Util.h"
#include "tests/integration/ServerTestClient.h"
#include "tests/net/LogCapture.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace Nobrel::Sync;
using Nobrel::NobrelConnector;
using Nobrel::Test::LogCapture;
using Nobrel::Test::makeSyncRecord;
using Nobrel::Test::readFile;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::TempDir;
using Nobrel::Test::writeFile;
using Poco::Message;

namespace {

// Googletest builds a new fixture object for each test, so accounts, sessions, locks and stored
// files do not carry over from one test to the next.
class HttpSyncServerTest : public ::testing::Test
{
protected:
    void start(const std::vector<std::string>& args = {})
    {
        // The account and the arguments are set before the process starts.
        server.addAccount("alice", "pw1");
        server.setExtraArgs(args);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }

    /// A client of alice's account; logged in unless told otherwise.
    std::unique_ptr<HttpSyncServer> client(const std::string& id, const std::string& friendly,
                                           const std::string& password = "pw1", bool logIn = true,
                                           std::int64_t rateLimit = 0, const std::atomic<bool>* cancel = nullptr)
    {
        Nobrel::SyncSettings settings =
            Nobrel::Test::settingsFrom({{"url", server.url()}, {"profile", "alice"}, {"password", password}});
        settings.uploadLimit = rateLimit;
        settings.downloadLimit = rateLimit;
        auto connector = std::make_shared<NobrelConnector>(settings, false);
        // The flag is passed by address and may change during a transfer, so it has to outlive the
        // client's calls.
        connector->setCancelFlag(cancel);
        auto sync = std::make_unique<HttpSyncServer>(connector, id, friendly, "NOBREL_LINUX");
        // The outcome is not checked here: a client whose login was refused is returned too, and
        // the tests read its loginState().
        if (logIn)
            sync->login();
        return sync;
    }

    ServerProcess server;
    // Holds the clients' side of the transfers: the files to upload and the targets of downloads.
    TempDir local;
};

TEST_F(HttpSyncServerTest, LoginAndItsRefusal)
{
    start();
    EXPECT_TRUE(client("hostA", "PC-A")->loginState().loggedIn);
    EXPECT_FALSE(client("hostA", "PC-A", "pw1", false)->loginState().loggedIn);
    // A wrong password has to show as refused, beyond merely not being logged in, so that a caller
    // can tell a server's no from a login that did not work out otherwise.
    auto refused = client("hostA", "PC-A", "wrong");
    EXPECT_FALSE(refused->loginState().loggedIn);
    EXPECT_TRUE(refused->loginState().refused);
}

TEST_F(HttpSyncServerTest, TheLockIsOneClientsAtATime)
{
    start();
    auto a = client("hostA", "PC-A");
    auto b = client("hostB", "PC-B");

    const LockResult granted = a->lock();
    ASSERT_TRUE(granted.ok());
    // The staging folder ends in the client's id, not its friendly name. Later tests rely on this
    // and write "staging/hostA" out in full.
    EXPECT_EQ(granted.uploadPath, "staging/hostA");
    EXPECT_EQ(granted.protocolVersion, "2");

    const LockResult held = b->lock();
    EXPECT_EQ(held.status, CallStatus::Refused);
    // The reason names the holder by its friendly name, "PC-A", where the staging path uses
    // "hostA".
    EXPECT_EQ(held.reason, "Locked by PC-A");
    // A refusal is an answer from a working session, so it must not be taken for a lost login.
    EXPECT_FALSE(held.loginGone);

    // Being logged in is enough to get a refresher; B gets one without holding the lock. Whether
    // the lock is held comes out only when refresh() asks the server.
    auto refresherA = a->lockRefresher();
    auto refresherB = b->lockRefresher();
    ASSERT_TRUE(refresherA && refresherB);
    EXPECT_TRUE(refresherA->refresh().ok());
    const CallResult notHeld = refresherB->refresh();
    EXPECT_EQ(notHeld.status, CallStatus::Refused);
    EXPECT_EQ(notHeld.reason, "notlocked");

    // B's refused unlock must leave A's lock in place, which A's own successful unlock then
    // proves. Only after that can B take the lock.
    EXPECT_EQ(b->unlock().status, CallStatus::Refused);
    EXPECT_TRUE(a->unlock().ok());
    EXPECT_TRUE(b->lock().ok());
    EXPECT_TRUE(b->unlock().ok());
}

TEST_F(HttpSyncServerTest, AFileSentByOneClientReachesTheOther)
{
    start();
    auto a = client("hostA", "PC-A");
    const std::string content = "the report, version one";
    const std::int64_t size = static_cast<std::int64_t>(content.size());

    // The sending half, with what the server says about the staged file.
    ASSERT_TRUE(a->lock().ok());
    writeFile(local.file("report.txt"), content);
    // An offset of -1 transfers the file from its start; the resumed download further down passes
    // the number of bytes already there instead.
    ASSERT_TRUE(a->upload("staging/hostA", "docs", local.file("report.txt"), -1).ok());
    const BeginResult begin = a->beginTransaction();
    ASSERT_TRUE(begin.ok());
    ASSERT_EQ(begin.stagedRecords.size(), 1u);
    // The server reports paths with backslashes, although the folder and file name were given
    // separately and the records below use a forward slash.
    EXPECT_EQ(begin.stagedRecords[0]->getFullPath(), "docs\\report.txt");
    EXPECT_EQ(begin.stagedRecords[0]->getSize(), size);
    // The checksum covers only the leading bytes asked for: 10 of the 23 here, which is "the
    // report". The expected CRC is taken over the same prefix.
    const ChecksumResult staged = a->checksum(ServerFile::staged("docs\\report.txt"), 10);
    ASSERT_TRUE(staged.ok());
    EXPECT_EQ(staged.checksum, Nobrel::Util::getDataCRC(content.data(), 10));
    // The size has to match the staged file: 23 is accepted, 24 refused.
    EXPECT_TRUE(a->skipUpload("docs\\report.txt", size).ok());
    EXPECT_EQ(a->skipUpload("docs\\report.txt", size + 1).status, CallStatus::Refused);

    EndTransactionRequest request;
    // The claimed status follows the records: the last one from hostA carries number 2, hence
    // "hostA=2". The server status must come from beginTransaction(), so that call has to precede
    // this request.
    request.records = {makeSyncRecord("docs", 0, 0, "hostA", 1),
                       makeSyncRecord("docs/report.txt", 1, size, "hostA", 2)};
    request.storeName = "FS";
    request.claimedStatus = "hostA=2";
    request.serverStatus = begin.remoteStatus;
    ASSERT_TRUE(a->endTransaction(request).ok());
    ASSERT_TRUE(a->unlock().ok());

    // The receiving half on the other client.
    auto b = client("hostB", "PC-B");
    // An empty status stands for a client that has nothing yet, so both records come back, the
    // folder as well as the file.
    const DeltaResult delta = b->delta("");
    ASSERT_TRUE(delta.ok());
    EXPECT_EQ(delta.protocolVersion, "2");
    EXPECT_EQ(delta.remotePeer, "SYNCSERVER");
    EXPECT_EQ(delta.downloadBasePath, "files");
    // Searched for rather than compared whole, so other text in the status does not matter.
    EXPECT_NE(delta.remoteStatus.find("hostA=2"), std::string::npos) << delta.remoteStatus;
    ASSERT_EQ(delta.records.size(), 2u);

    // The base path is taken from the delta, as a receiver would do, and joined with the record's
    // path.
    const ServerFile committed = ServerFile::committedAt(delta.downloadBasePath, "docs\\report.txt");
    const ChecksumResult sum = b->checksum(committed, size);
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(sum.checksum, Nobrel::Util::getDataCRC(content.data(), content.size()));
    // Asking for one byte more than the file has, 24 of 23, is refused rather than answered with
    // the checksum of what exists.
    const ChecksumResult beyond = b->checksum(committed, size + 1);
    EXPECT_EQ(beyond.status, CallStatus::Refused);
    EXPECT_FALSE(beyond.loginGone);

    ASSERT_TRUE(b->download(committed, "report.txt", local.file("got.txt"), -1, size).ok());
    EXPECT_EQ(readFile(local.file("got.txt")), content);
    // Sets up a resume: the first four bytes, "the ", are already on disk, so a download from
    // offset 4 must add the other 19 behind them. Overwriting or starting again at the wrong place
    // would change the content.
    writeFile(local.file("part.txt"), content.substr(0, 4));
    ASSERT_TRUE(b->download(committed, "report.txt", local.file("part.txt"), 4, size).ok());
    EXPECT_EQ(readFile(local.file("part.txt")), content);
    const CallResult missing = b->download(ServerFile::committedAt("files", "docs\\gone.txt"), "gone.txt",
                                           local.file("gone.txt"), -1, 5);
    // A file that is not there gives Failed, unlike the Refused of the checksum call above.
    EXPECT_EQ(missing.status, CallStatus::Failed);

    // Nothing new since the status it now holds.
    const DeltaResult again = b->delta(delta.remoteStatus);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.records.empty());
}

TEST_F(HttpSyncServerTest, TheServerRefusesAnUploadOutsideTheStagingAndATransactionWithoutItsFile)
{
    start();
    auto a = client("hostA", "PC-A");
    ASSERT_TRUE(a->lock().ok());
    writeFile(local.file("a.txt"), "abc");
    // The lock is held, so the target folder is what differs from the upload that works. The
    // result must be neither a full quota nor a lost login, which a caller would have to handle
    // differently.
    const UploadResult outside = a->upload("files", "elsewhere", local.file("a.txt"), -1);
    EXPECT_EQ(outside.status, CallStatus::Failed);
    EXPECT_FALSE(outside.quotaExceeded);
    EXPECT_FALSE(outside.loginGone);

    const BeginResult begin = a->beginTransaction();
    ASSERT_TRUE(begin.ok());
    EndTransactionRequest request;
    // The record announces three bytes that were never uploaded. The transaction opens without
    // staged files, and the gap is found only when it is ended.
    request.records = {makeSyncRecord("never-sent.txt", 1, 3, "hostA", 1)};
    request.storeName = "FS";
    request.claimedStatus = "hostA=1";
    request.serverStatus = begin.remoteStatus;
    const CallResult refused = a->endTransaction(request);
    EXPECT_EQ(refused.status, CallStatus::Refused);
    EXPECT_EQ(refused.reason, "missingcontent");
    EXPECT_FALSE(refused.loginGone);
    // The refused transaction leaves the session and the lock usable, so the client can still
    // release it.
    EXPECT_TRUE(a->unlock().ok());
}

TEST_F(HttpSyncServerTest, ARefusedDeltaAndAnotherProtocol)
{
    start({"--fault-delta-fail"});
    // The login still succeeds with this argument; only the delta call is refused.
    auto a = client("hostA", "PC-A");
    const DeltaResult refused = a->delta("");
    EXPECT_EQ(refused.status, CallStatus::Refused);
    EXPECT_FALSE(refused.loginGone);

    server.setExtraArgs({"--fault-sync-version", "3"});
    std::string error;
    ASSERT_TRUE(server.restart(&error)) << error;
    // A new client is needed because a session does not survive the restart.
    auto b = client("hostB", "PC-B");
    const DeltaResult other = b->delta("");
    ASSERT_TRUE(other.ok());
    // A different protocol version does not make the call fail. It is handed on in the result, for
    // delta and lock alike, and the caller decides what to do with it.
    EXPECT_EQ(other.protocolVersion, "3");
    const LockResult lock = b->lock();
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock.protocolVersion, "3");
}

TEST_F(HttpSyncServerTest, WithoutALoginNothingIsSentAndAGoneSessionOrServerCountsAsAGoneLogin)
{
    start();
    // Created before the first call, since it has to be listening when the errors are logged.
    LogCapture log("Sync");
    auto none = client("hostA", "PC-A", "pw1", false);
    const LockResult unsent = none->lock();
    EXPECT_EQ(unsent.status, CallStatus::Failed);
    // No login existed, so none can be gone; compare the stale session below, where the same
    // Failed status comes with loginGone set.
    EXPECT_FALSE(unsent.loginGone);
    EXPECT_FALSE(none->lockRefresher());
    EXPECT_EQ(none->unlock().status, CallStatus::Failed);
    // The log texts are compared as written, spacing included, so rewording a message in the
    // client means changing it here too.
    EXPECT_TRUE(log.has(Message::PRIO_ERROR, "Nobrel::Sync::FSWorker::doUnlockERROR Preparing HTTP"));
    EXPECT_EQ(none->delta("").status, CallStatus::Failed);
    EXPECT_TRUE(log.has(Message::PRIO_ERROR, "Nobrel::Sync::FSWorker::doGetSyncDelta ERROR Preparing HTTP"));

    // A restarted server knows the session no more.
    auto a = client("hostA", "PC-A");
    std::string error;
    ASSERT_TRUE(server.restart(&error)) << error;
    const LockResult stale = a->lock();
    EXPECT_EQ(stale.status, CallStatus::Failed);
    EXPECT_TRUE(stale.loginGone);
    EXPECT_TRUE(log.has(Message::PRIO_ERROR, "Nobrel::Sync::FSWorker::doLock Bad HTTP Status, Timeout? "))
        << log.all();

    // A server that is gone breaks the exchange.
    auto b = client("hostB", "PC-B");
    server.stop();
    const ChecksumResult broken = b->checksum(ServerFile::staged("a.txt"), 1);
    // Broken means no HTTP answer came back at all, whereas the stale session above still got one
    // and counts as Failed.
    EXPECT_EQ(broken.status, CallStatus::Broken);
    EXPECT_TRUE(broken.loginGone);
    // Counted rather than just looked for: one broken exchange must be logged once.
    EXPECT_EQ(log.count(Message::PRIO_ERROR, "Nobrel::Sync::FSWorker::getCheckSumPoco Exception caught : "), 1)
        << log.all();
}

} // namespace

// The rate limits hold a transfer to the user's rate (a quarter second's worth
// goes at once), and a pause ends one that is waiting for its turn.
TEST_F(HttpSyncServerTest, TransfersKeepToTheRateLimitsAndAPauseEndsThemAtOnce)
{
    start();
    // One MiB per second and a file of two MiB, large enough that the initial burst cannot hide
    // the limit.
    constexpr std::int64_t kRate = 1024 * 1024;
    constexpr std::int64_t kSize = 2 * kRate;
    const std::string content(static_cast<std::size_t>(kSize), 'r');
    // Success goes out through ok so that the return value can be the duration alone.
    auto secondsOf = [](const std::function<bool()>& transfer, bool& ok) {
        const auto begin = std::chrono::steady_clock::now();
        ok = transfer();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    // At the limit the transfer takes (size - burst) / rate; it may take longer
    // on a busy machine, never less.
    const double leastSeconds = static_cast<double>(kSize - kRate / 4) / static_cast<double>(kRate) / 1.1;

    auto a = client("hostA", "PC-A", "pw1", true, kRate);
    ASSERT_TRUE(a->lock().ok());
    writeFile(local.file("big.bin"), content);
    bool ok = false;
    const double up = secondsOf([&] { return a->upload("staging/hostA", "", local.file("big.bin"), -1).ok(); }, ok);
    ASSERT_TRUE(ok);
    EXPECT_GE(up, leastSeconds);
    // The upper bound, about 26 s, is loose on purpose: it catches a transfer that hangs, not a
    // slow machine.
    EXPECT_LT(up, 10 * leastSeconds + 10);
    const BeginResult begin = a->beginTransaction();
    ASSERT_TRUE(begin.ok());
    EndTransactionRequest request;
    request.records = {makeSyncRecord("big.bin", 1, kSize, "hostA", 1)};
    request.storeName = "FS";
    request.claimedStatus = "hostA=1";
    request.serverStatus = begin.remoteStatus;
    ASSERT_TRUE(a->endTransaction(request).ok());
    ASSERT_TRUE(a->unlock().ok());

    auto b = client("hostB", "PC-B", "pw1", true, kRate);
    const ServerFile committed = ServerFile::committedAt("files", "big.bin");
    const double down =
        secondsOf([&] { return b->download(committed, "big.bin", local.file("got.bin"), -1, kSize).ok(); }, ok);
    ASSERT_TRUE(ok);
    EXPECT_GE(down, leastSeconds);
    EXPECT_LT(down, 10 * leastSeconds + 10);
    EXPECT_EQ(readFile(local.file("got.bin")), content);

    // Paused a moment after it began: the download ends within a slice of the
    // limiter's wait, and what arrived stays for a resume.
    std::atomic<bool> paused{false};
    // Logged in before the pause thread starts, so the flag can only interrupt the download. At 64
    // KiB per second about 48 KiB can have arrived after half a second, burst included.
    auto slow = client("hostC", "PC-C", "pw1", true, 64 * 1024, &paused);
    std::thread pause([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        paused = true;
    });
    const auto begun = std::chrono::steady_clock::now();
    const CallResult cut = slow->download(committed, "big.bin", local.file("cut.bin"), -1, kSize);
    const double cutAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    // Joined before the checks, since destroying a thread that is still joinable ends the whole
    // process.
    pause.join();
    EXPECT_FALSE(cut.ok());
    EXPECT_LT(cutAfter, 10.0); // the whole file would take 32 s
    const std::string kept = readFile(local.file("cut.bin"));
    EXPECT_LT(kept.size(), content.size());
    // The kept bytes must be a true beginning of the file, or a resume from their count would
    // produce a damaged copy.
    EXPECT_EQ(kept, content.substr(0, kept.size()));
}
