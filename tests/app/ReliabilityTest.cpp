// One item that cannot be synced never stalls the rest: real nobrelsync-cli
// clients and the real server. The item is set aside, told once, retried; all
// else goes both ways.
#include "tests/app/TwoClients.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <map>
#include <string>
#include <thread>

using namespace Nobrel::Test;
namespace fs = std::filesystem;

namespace {

void put(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Reliability : public TwoClients
{
protected:
    /// run --once with items set aside tried again after retrySec (then 2 × retrySec).
    static CliResult onceRetrying(const CliClient& client, int retrySec)
    {
        return client.run({"run", "--once", "--timeout", "60"}, "",
                          {{"NOBRELSYNC_TIMING", "loopwait=200,scandelay=100,retry=" + std::to_string(retrySec) +
                                                     ",retrymax=" + std::to_string(2 * retrySec)}});
    }

    std::string serverFile(const std::string& path) const { return server.root() + "/alice/files/" + path; }

};

} // namespace

TEST_F(Reliability, AChangeOfKindIsAppliedLikeAnyOtherChange)
{
    put(a.syncFolder() + "/case/thing", "a file first");
    once(a, "A");
    once(b, "B");
    ASSERT_EQ(readFile(b.syncFolder() + "/case/thing"), "a file first");

    // A file becomes a folder on A; B applies it, the old file to its trash.
    fs::remove(a.syncFolder() + "/case/thing");
    put(a.syncFolder() + "/case/thing/inner.txt", "now a folder");
    put(b.syncFolder() + "/from-b.txt", "B's own change");
    once(a, "A");
    once(b, "B");
    EXPECT_EQ(readFile(b.syncFolder() + "/case/thing/inner.txt"), "now a folder");
    EXPECT_EQ(readFile(b.trashFiles() + "/thing"), "a file first");
    once(a, "A");
    EXPECT_EQ(readFile(a.syncFolder() + "/from-b.txt"), "B's own change");

    // And back: the folder becomes a file on B; A's folder goes to its trash.
    fs::remove_all(b.syncFolder() + "/case/thing");
    put(b.syncFolder() + "/case/thing", "a file again");
    once(b, "B");
    once(a, "A");
    EXPECT_EQ(readFile(a.syncFolder() + "/case/thing"), "a file again");
    EXPECT_EQ(readFile(a.trashFiles() + "/inner.txt"), "now a folder");
    EXPECT_EQ(readFile(serverFile("case/thing")), "a file again");
}

TEST_F(Reliability, TheBlockerCaseSyncsEverythingBothWays)
{
    once(a, "A");
    once(b, "B");
    // B has a folder where A makes a file of the same name.
    put(b.syncFolder() + "/docs/blocker.txt/inside.txt", "B's folder content");
    put(a.syncFolder() + "/docs/blocker.txt", "A's file");
    once(a, "A");
    once(b, "B"); // keeps both: A's file as a conflict copy, then sends its folder
    put(a.syncFolder() + "/later-a.txt", "A goes on");
    once(a, "A");
    put(b.syncFolder() + "/later-b.txt", "B goes on");
    once(b, "B");
    once(a, "A");

    EXPECT_EQ(readFile(a.syncFolder() + "/docs/blocker.txt/inside.txt"), "B's folder content");
    EXPECT_EQ(readFile(a.syncFolder() + "/later-b.txt"), "B goes on");
    EXPECT_EQ(readFile(b.syncFolder() + "/later-a.txt"), "A goes on");
    // A's file is nowhere lost: B keeps it beside the folder, A in its trash.
    bool copyOnB = false;
    for (const auto& entry : fs::directory_iterator(b.syncFolder() + "/docs"))
        copyOnB = copyOnB || (entry.path().filename().string().rfind("blocker(Conflict_", 0) == 0 &&
                              readFile(entry.path().string()) == "A's file");
    EXPECT_TRUE(copyOnB);
    EXPECT_EQ(readFile(a.trashFiles() + "/blocker.txt"), "A's file");
}

TEST_F(Reliability, AnItemThatCannotBeAppliedIsSetAsideAndTheRestGoesBothWays)
{
    put(a.syncFolder() + "/x/old.txt", "old");
    once(a, "A");
    once(b, "B");
    // While A is off, B adds into x; A's user turns x into a file.
    put(b.syncFolder() + "/x/y.txt", "into x");
    put(b.syncFolder() + "/z.txt", "beside it");
    once(b, "B");
    fs::remove_all(a.syncFolder() + "/x");
    put(a.syncFolder() + "/x", "a file named x");
    put(a.syncFolder() + "/mine.txt", "A's other change");

    // Exit 3: the sync completed with items set aside.
    CliResult first = onceRetrying(a, 2);
    ASSERT_EQ(first.code, 3) << describe(first) << a.logTail();
    // Told once for each of the two items (the change it cannot apply, and its
    // own file that the server could not take as long as that waits)...
    EXPECT_EQ(count(first.out, "1 item could not be synced and is set aside"), 2) << first.out;
    CliResult second = onceRetrying(a, 2);
    ASSERT_EQ(second.code, 3) << describe(second);
    EXPECT_EQ(count(second.out, "could not be synced and"), 0) << second.out; // ...and not again

    // Everything else went both ways.
    EXPECT_EQ(readFile(a.syncFolder() + "/z.txt"), "beside it");
    EXPECT_EQ(readFile(serverFile("mine.txt")), "A's other change");
    EXPECT_EQ(readFile(a.syncFolder() + "/x"), "a file named x");
    EXPECT_EQ(readFile(serverFile("x/y.txt")), "into x");
    CliResult problems = a.run({"status", "--problems"});
    EXPECT_NE(problems.out.find("Not synced:    2 items"), std::string::npos) << problems.out;
    EXPECT_NE(problems.out.find("  x/y.txt: a file stands where the folder x goes: rename or remove the file in the way"),
              std::string::npos)
        << problems.out;
    EXPECT_NE(problems.out.find("  x: it stands where a folder from the server goes"), std::string::npos);
    EXPECT_EQ(count(a.run({"activity"}).out, "a file stands where the folder x goes"), 1);

    // The way out: the user renames the file; both items go through.
    fs::rename(a.syncFolder() + "/x", a.syncFolder() + "/x.txt");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const int code = onceRetrying(a, 2).code;
    ASSERT_TRUE(code == 0 || code == 3) << code;
    ASSERT_EQ(onceRetrying(a, 2).code, 0);
    once(b, "B");
    EXPECT_EQ(readFile(a.syncFolder() + "/x/y.txt"), "into x");
    EXPECT_EQ(readFile(b.syncFolder() + "/x.txt"), "a file named x");
    EXPECT_EQ(a.run({"status", "--problems"}).out.find("Not synced:"), std::string::npos);
}

TEST_F(Reliability, NamesTheServerCannotHoldAreToldOnceUntilRenamed)
{
    put(a.syncFolder() + "/notes: draft?.txt", "a name Windows refuses");
    put(a.syncFolder() + "/fine.txt", "fine");
    CliResult first = a.once();
    ASSERT_EQ(first.code, 3) << describe(first);
    EXPECT_EQ(count(first.out, "not synced because the server cannot hold"), 1) << first.out;
    ASSERT_EQ(a.once().code, 3);
    CliResult problems = a.run({"status", "--problems"});
    EXPECT_NE(problems.out.find("  notes: draft?.txt: its name cannot be held on other computers"), std::string::npos)
        << problems.out;
    EXPECT_EQ(count(a.run({"activity"}).out, "its name cannot be held on other computers"), 1);
    EXPECT_TRUE(fs::exists(serverFile("fine.txt")));

    fs::rename(a.syncFolder() + "/notes: draft?.txt", a.syncFolder() + "/notes draft.txt");
    ASSERT_EQ(a.once().code, 0);
    EXPECT_EQ(readFile(serverFile("notes draft.txt")), "a name Windows refuses");
    EXPECT_EQ(a.run({"status", "--problems"}).out.find("Not synced:"), std::string::npos);
}

TEST_F(Reliability, ADownloadThatKeepsFailingIsSetAsideAndTriedAgain)
{
    put(a.syncFolder() + "/big.bin", std::string(200000, 'b'));
    put(a.syncFolder() + "/small.txt", "small");
    once(a, "A");
    // The first six transfers are cut after 1000 bytes (one that is shorter
    // counts too): the download and its second try, small.txt, then the retry
    // within the same cycle (a resume and two whole downloads).
    server.setExtraArgs({"--fault-cut-after", "1000", "--fault-cut-times", "6"});
    std::string error;
    ASSERT_TRUE(server.restart(&error)) << error;
    // The last cycle's download failed: the run says so and fails.
    CliResult first = onceRetrying(b, 3);
    ASSERT_EQ(first.code, 1) << describe(first) << b.logTail();
    EXPECT_NE(first.err.find("big.bin"), std::string::npos) << describe(first);
    EXPECT_EQ(readFile(b.syncFolder() + "/small.txt"), "small");
    EXPECT_FALSE(fs::exists(b.syncFolder() + "/big.bin")) << first.out << b.logTail(80);
    EXPECT_NE(b.run({"status", "--problems"}).out.find("  big.bin: the download failed; will retry"),
              std::string::npos);

    std::this_thread::sleep_for(std::chrono::seconds(3));
    CliResult later = onceRetrying(b, 3);
    ASSERT_EQ(later.code, 0) << describe(later);
    EXPECT_EQ(readFile(b.syncFolder() + "/big.bin"), std::string(200000, 'b'));
    EXPECT_EQ(b.run({"status", "--problems"}).out.find("Not synced:"), std::string::npos);
}
