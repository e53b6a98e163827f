// Paths the user keeps local (patterns in .nobrelignore, unchecked folders):
// real nobrelsync-cli clients and the real server. What is kept local is never
// sent, its absence is no deletion, and the server's changes of it are not
// downloaded; bringing it back matches it afresh with nothing lost.
#include "tests/app/TwoClients.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace Nobrel::Test;
namespace fs = std::filesystem;

namespace {

// Starts each test from one agreed state: A sends five files, B fetches them, and the server and
// B's folder list the same.
class KeptLocal : public TwoClients
{
protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // code below would run on a half-made setup.
        if (HasFatalFailure())
            return;
        for (const char* file : {"docs/plan.txt", "build/out.o", "build/lib/util.o", "Photos/p1.jpg", "src/main.c"})
            put(a, file, std::string("first ") + file);
        once(a, "A");
        once(b, "B");
        original = serverFiles();
        // Folders are left out of this count: the tree has ten entries, five of them folders
        // (docs, build, build/lib, Photos, src).
        ASSERT_EQ(countFiles(original), 5);
        ASSERT_EQ(listing(b.syncFolder()), original);
    }

    static void put(const CliClient& client, const std::string& relative, const std::string& content)
    {
        const fs::path path = fs::path(client.syncFolder()) / relative;
        fs::create_directories(path.parent_path());
        writeFile(path.string(), content);
    }

    Listing original;
};

// Looks up with count because operator[] would insert an empty entry for a missing path and so
// spoil a later comparison of whole listings.
bool has(const Listing& l, const std::string& path)
{
    return l.count(path) != 0;
}

} // namespace

// Goes through three stages: A's patterns hold back its own files and a removal, then they hold
// back B's changes, then they are deleted and both sides must end up equal.
TEST_F(KeptLocal, PatternsKeepPathsOutOfTheSyncBothWaysUntilTheyAreRemoved)
{
    // The patterns are in place before the pass that first sees build/ gone; otherwise that pass
    // would meet an ordinary deletion.
    put(a, ".nobrelignore", "# build output\nbuild/\n*.log\n");
    fs::remove_all(a.syncFolder() + "/build");
    put(a, "run.log", "local log");
    // Lies in a subfolder to show that *.log matches at any depth, while util.c beside it still
    // syncs.
    put(a, "src/trace.log", "local trace");
    put(a, "src/util.c", "a new source");
    once(a, "A");

    Listing onServer = serverFiles();
    EXPECT_EQ(onServer["build/out.o"], "first build/out.o") << "an ignored file's absence is no deletion";
    EXPECT_TRUE(has(onServer, "build/lib/util.o"));
    EXPECT_FALSE(has(onServer, "run.log")) << "an ignored file is never sent";
    EXPECT_FALSE(has(onServer, "src/trace.log"));
    EXPECT_TRUE(has(onServer, "src/util.c")) << "what is not ignored still syncs";
    EXPECT_FALSE(has(onServer, ".nobrelignore"));

    // Another computer changes what this one keeps local: nothing comes down.
    put(b, "build/out.o", "second build/out.o");
    // Covers both kinds of change under build/: an edit of a file A once had, and a file A has
    // never seen.
    put(b, "build/new.o", "made on b");
    put(b, "notes.log", "b's log");
    // B goes first, so that its changes are already on the server when A runs.
    once(b, "B");
    once(a, "A");
    Listing here = listing(a.syncFolder());
    // Folders have entries of their own, so this one check also rules out an empty build/ left
    // behind.
    EXPECT_FALSE(has(here, "build")) << show(here);
    EXPECT_FALSE(has(here, "notes.log")) << show(here);
    EXPECT_EQ(here["run.log"], "local log");

    const CliResult status = a.run({"status"});
    EXPECT_NE(status.out.find("Kept local:    build/ (.nobrelignore)"), std::string::npos) << describe(status);
    EXPECT_NE(status.out.find("Kept local:    *.log (.nobrelignore)"), std::string::npos) << describe(status);

    // The patterns go: everything is matched afresh, nothing lost either way.
    fs::remove(a.syncFolder() + "/.nobrelignore");
    once(a, "A");
    once(a, "A");
    here = listing(a.syncFolder());
    onServer = serverFiles();
    EXPECT_EQ(here["build/out.o"], "second build/out.o") << show(here);
    EXPECT_EQ(here["build/new.o"], "made on b");
    EXPECT_EQ(here["notes.log"], "b's log");
    EXPECT_EQ(onServer["run.log"], "local log") << show(onServer);
    EXPECT_EQ(onServer["src/trace.log"], "local trace");
    // Can hold only once .nobrelignore is deleted: the file is never sent, but a listing of A's
    // folder would include it.
    EXPECT_EQ(here, onServer);
    // The listings compared above leave conflict copies out, so equality alone would not reveal
    // one.
    EXPECT_EQ(countConflictCopies(a.syncFolder()), 0) << show(listing(a.syncFolder(), true));
}

// Unchecks Photos on A, lets B add to it, deletes A's copy, then checks it again and expects both
// the old and the new photo back.
TEST_F(KeptLocal, AnUncheckedFolderIsNotDownloadedAndItsAbsenceIsNoDeletion)
{
    CliResult chosen = a.run({"folders", "--uncheck", "Photos"});
    ASSERT_EQ(chosen.code, 0) << describe(chosen);
    EXPECT_NE(chosen.out.find("[ ] Photos"), std::string::npos) << describe(chosen);
    EXPECT_NE(chosen.out.find("[x] docs"), std::string::npos) << describe(chosen);

    // One change in the unchecked folder and one in a checked folder go up together, so A's single
    // pass must tell them apart.
    put(b, "Photos/p2.jpg", "taken on b");
    put(b, "docs/more.txt", "more");
    once(b, "B");
    once(a, "A");
    Listing here = listing(a.syncFolder());
    EXPECT_FALSE(has(here, "Photos/p2.jpg")) << "an unchecked folder is not downloaded";
    EXPECT_EQ(here["docs/more.txt"], "more") << "the checked ones still are";

    // Deleting the copy here makes room; it deletes nothing elsewhere.
    fs::remove_all(a.syncFolder() + "/Photos");
    // A runs before B so that a deletion wrongly sent by A would reach the server and then B's
    // folder, where the next two checks would see it.
    once(a, "A");
    once(b, "B");
    // A missing path yields an empty string here, so a lost file fails the comparison.
    EXPECT_EQ(serverFiles()["Photos/p1.jpg"], "first Photos/p1.jpg");
    EXPECT_EQ(listing(b.syncFolder())["Photos/p2.jpg"], "taken on b");
    EXPECT_FALSE(fs::exists(a.syncFolder() + "/Photos"));

    const CliResult status = a.run({"status"});
    EXPECT_NE(status.out.find("Unchecked:     Photos"), std::string::npos) << describe(status);

    // Checked again: it comes back whole, and nothing else moves.
    chosen = a.run({"folders", "--check", "/Photos/"});
    ASSERT_EQ(chosen.code, 0) << describe(chosen);
    EXPECT_NE(chosen.out.find("[x] Photos"), std::string::npos) << describe(chosen);
    // Taken before A's pass, so that the comparison below shows that fetching the folder again
    // changed nothing on the server.
    const Listing serverBefore = serverFiles();
    once(a, "A");
    here = listing(a.syncFolder());
    EXPECT_EQ(here["Photos/p1.jpg"], "first Photos/p1.jpg") << show(here);
    EXPECT_EQ(here["Photos/p2.jpg"], "taken on b");
    EXPECT_EQ(serverFiles(), serverBefore);
    EXPECT_EQ(here, serverBefore);
    EXPECT_EQ(countConflictCopies(a.syncFolder()), 0);
}

// Expects exit code 2 for the root itself, for paths with ".." and for a missing folder name.
TEST_F(KeptLocal, FolderChoicesThatNameNoFolderAreRefused)
{
    for (const char* bad : {"..", "/", "a/../b"})
    {
        const CliResult result = a.run({"folders", "--uncheck", bad});
        EXPECT_EQ(result.code, 2) << bad << describe(result);
    }
    EXPECT_EQ(a.run({"folders", "--uncheck"}).code, 2);
    const CliResult listed = a.run({"folders"});
    EXPECT_EQ(listed.code, 0);
    // With no box unchecked in the list, none of the refused calls has left a choice behind.
    EXPECT_EQ(listed.out.find("[ ]"), std::string::npos) << describe(listed);
}
