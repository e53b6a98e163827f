// Two clients and one real server: what one client does reaches the other, and
// every folder ends equal to the server's tree.
#include "tests/e2e/SyncClient.h"
#include "tests/e2e/TreeSnapshot.h"

#include "engine/SyncWorker.h"
#include "support/Timing.h"
#include "tests/support/FaultySyncServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Nobrel::Test;
namespace fs = std::filesystem;

namespace {

bool waitFor(const std::function<bool()>& condition, int seconds = 40)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

void setTime(const std::string& path, std::int64_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TreeSnapshot withoutTimes(TreeSnapshot snapshot)
{
    for (auto& [path, entry] : snapshot.entries)
        entry.seconds = 0;
    return snapshot;
}

class TwoWaySync : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Nobrel::Timing timing;
        timing.loopWaitMs = 100;
        timing.pendingIntervalModulo = 1;
        timing.fixedIntervalSec = 1;
        timing.failedIntervalSec = 2;
        timing.scanStartDelayMs = 0;
        timing.refreshSleepMs = 50;
        Nobrel::Timing::set(timing);

        server.addAccount("alice", "correct horse");
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        a = std::make_unique<SyncClient>("PCA", server.url(), "alice", "correct horse");
        b = std::make_unique<SyncClient>("PCB", server.url(), "alice", "correct horse");
    }

    void TearDown() override
    {
        a.reset();
        b.reset();
        Nobrel::Timing::set(Nobrel::Timing());
    }

    std::string serverFiles() const { return server.root() + "/alice/files"; }

    /// Both clients equal each other (times included) and the server (content).
    bool converged()
    {
        TreeSnapshot sa = TreeSnapshot::of(a->syncFolder(), true);
        TreeSnapshot sb = TreeSnapshot::of(b->syncFolder(), true);
        return sa == sb && withoutTimes(sa) == withoutTimes(TreeSnapshot::of(serverFiles()));
    }

    std::string report()
    {
        return "A:\n" + TreeSnapshot::of(a->syncFolder()).describe() + "B:\n" +
               TreeSnapshot::of(b->syncFolder()).describe() + "server:\n" +
               TreeSnapshot::of(serverFiles()).describe();
    }

    ServerProcess server;
    std::unique_ptr<SyncClient> a;
    std::unique_ptr<SyncClient> b;
};

} // namespace

TEST_F(TwoWaySync, TreeCreatedOnOneClientReachesTheOther)
{
    fs::create_directories(a->file("docs/2013"));
    fs::create_directories(a->file("empty"));
    writeFile(a->file("docs/2013/plan.txt"), "the plan");
    writeFile(a->file("top.bin"), std::string(100000, 'x'));
    setTime(a->file("docs/2013/plan.txt"), 1364738709);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());

    ASSERT_TRUE(waitFor([&] { return fs::exists(b->file("docs/2013/plan.txt")) && converged(); })) << report();
    struct stat st;
    ASSERT_EQ(::stat(b->file("docs/2013/plan.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1364738709);
    EXPECT_TRUE(fs::is_directory(b->file("empty")));
}

// Switching syncing off (a stop of the worker) does not wait for a download
// held to a low rate limit; the next start resumes it and the file arrives whole.
TEST_F(TwoWaySync, APauseEndsAThrottledDownloadAtOnceAndItResumesLater)
{
    const std::string content(4 * 1024 * 1024, 'z');
    writeFile(a->file("video.bin"), content);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        return fs::file_size(serverFiles() + "/video.bin", ec) == content.size();
    })) << report();

    b->setRateLimit(128 * 1024); // the whole file would take half a minute
    ASSERT_TRUE(b->start());
    const std::string cache = b->dataFolder() + "/.nobrelcache";
    auto partial = [&] {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(cache, ec))
            if (entry.is_regular_file(ec) && entry.file_size(ec) > 0)
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(partial)) << report();
    const auto stopping = std::chrono::steady_clock::now();
    b->stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 5.0);
    EXPECT_FALSE(fs::exists(b->file("video.bin")));

    b->setRateLimit(0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(waitFor([&] { return fs::exists(b->file("video.bin")) && converged(); })) << report();
    EXPECT_EQ(readFile(b->file("video.bin")), content);
}

TEST_F(TwoWaySync, EditsDeletesAndRenamesTravelBothWays)
{
    fs::create_directories(a->file("docs/sub"));
    writeFile(a->file("docs/a.txt"), "version 1");
    writeFile(a->file("docs/sub/b.txt"), "bee");
    writeFile(a->file("keep.txt"), "keep");
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(waitFor([&] { return fs::exists(b->file("docs/sub/b.txt")) && converged(); })) << report();

    // Same-size edit on B, a rename and a folder deletion on A.
    writeFile(b->file("docs/a.txt"), "version 2");
    setTime(b->file("docs/a.txt"), 1600000000);
    fs::rename(a->file("keep.txt"), a->file("kept.txt"));
    fs::remove_all(a->file("docs/sub"));

    ASSERT_TRUE(waitFor([&] {
        return readFile(a->file("docs/a.txt")) == "version 2" && !fs::exists(b->file("docs/sub")) &&
               fs::exists(b->file("kept.txt")) && !fs::exists(b->file("keep.txt")) && converged();
    })) << report();
}

TEST_F(TwoWaySync, ConcurrentEditsKeepBothVersions)
{
    // The second case has edits that size and time cannot tell apart: the same
    // length, saved within the same second.
    struct Case
    {
        std::string name, onA, onB;
        bool sameTime;
    };
    const std::vector<Case> cases = {
        {"report.txt", "edited on A, longer", "edited on B", false},
        {"notes.txt", "AAAA edited on A", "BBBB edited on B", true},
    };
    for (const Case& c : cases)
        writeFile(a->file(c.name), "original");
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(waitFor([&] { return fs::exists(b->file("notes.txt")) && converged(); })) << report();

    // Both edit while B is offline; B comes back after A's edits reached the server.
    b->stop();
    for (const Case& c : cases)
    {
        writeFile(a->file(c.name), c.onA);
        writeFile(b->file(c.name), c.onB);
        setTime(a->file(c.name), 1600000000);
        setTime(b->file(c.name), c.sameTime ? 1600000000 : 1500000000);
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(cases.begin(), cases.end(),
                           [&](const Case& c) { return readFile(serverFiles() + "/" + c.name) == c.onA; });
    })) << report();
    ASSERT_TRUE(b->start());

    // B keeps its own edits and gets A's versions beside them as conflict copies.
    ASSERT_TRUE(waitFor([&] { return TreeSnapshot::of(b->syncFolder()).conflictCopies() == 2; })) << report();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readFile(b->file(c.name)), c.onB);
        const std::string stem = c.name.substr(0, c.name.find('.'));
        bool foundA = false;
        for (const auto& [path, entry] : TreeSnapshot::of(b->syncFolder()).entries)
            foundA = foundA || (path.rfind(stem + "(Conflict_PCA_", 0) == 0 && entry.content == c.onA);
        EXPECT_TRUE(foundA) << report();
    }
}

TEST_F(TwoWaySync, FolderMovedOnOneClientMovesOnTheOther)
{
    fs::create_directories(a->file("docs/sub"));
    writeFile(a->file("docs/sub/deep.txt"), "deep");
    writeFile(a->file("docs/top.txt"), "top");
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(waitFor([&] { return fs::exists(b->file("docs/sub/deep.txt")) && converged(); })) << report();

    fs::create_directories(b->file("archive"));
    fs::rename(b->file("docs"), b->file("archive/papers"));
    ASSERT_TRUE(waitFor([&] {
        return fs::exists(a->file("archive/papers/sub/deep.txt")) && !fs::exists(a->file("docs")) && converged();
    })) << report();
    EXPECT_EQ(readFile(a->file("archive/papers/top.txt")), "top");
}

TEST_F(TwoWaySync, ClientStoppedMidCycleConvergesAfterRestart)
{
    fs::create_directories(a->file("batch"));
    for (int i = 0; i < 20; ++i)
        writeFile(a->file("batch/file" + std::to_string(i) + ".bin"), std::string(50000 + i, 'a' + i % 26));
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());
    // Stop A as soon as it is busy with the server, then let it finish later.
    waitFor([&] { return a->worker().getSyncStatus() != "Starting Up..." && a->worker().getSyncStatus() != "Idle"; },
            20);
    a->stop();
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(waitFor([&] { return fs::exists(b->file("batch/file19.bin")) && converged(); }, 60)) << report();
}

TEST_F(TwoWaySync, CyclesWhoseServerCallsFailAreRetriedUntilEverythingHasTravelled)
{
    // B's first lock breaks, its first delta is cut off, and its first upload
    // fails after the transaction began: each ends only its own part, and a
    // later cycle of the running worker goes through.
    using Call = FaultySyncServer::Call;
    FaultySyncServer& faults = b->faults();
    faults.failOn(Call::Lock, 1);
    faults.failOn(Call::Delta, 1);
    faults.failOn(Call::Upload, 1, {Nobrel::Sync::CallStatus::Failed, false, false, ""});
    fs::create_directories(a->file("docs"));
    writeFile(a->file("docs/from-a.txt"), "written on A");
    writeFile(b->file("from-b.txt"), "written on B");
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());

    ASSERT_TRUE(waitFor([&] {
        return fs::exists(b->file("docs/from-a.txt")) && fs::exists(a->file("from-b.txt")) && converged();
    })) << report();
    EXPECT_GE(faults.count(Call::Lock), 3);
    EXPECT_GE(faults.count(Call::Delta), 2);
    EXPECT_GE(faults.count(Call::Upload), 2);
}
