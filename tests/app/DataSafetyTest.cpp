// No local accident spreads: real nobrelsync-cli clients and the real server.
// Each case lists the server's files and the other client's folder before and
// after: nothing is lost, the user is told, and the way out works.
#include "support/VariantRow.h"
#include "tests/app/TwoClients.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

using namespace Nobrel::Test;
namespace fs = std::filesystem;

namespace {

class DataSafety : public TwoClients
{
protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        if (HasFatalFailure())
            return;
        // 30 files in a few folders, synced to the server and the other client.
        for (int i = 0; i < 30; ++i)
        {
            const std::string folder = i < 10 ? "docs" : i < 20 ? "photos/2024" : "music";
            const std::string path = a.syncFolder() + "/" + folder + "/file" + std::to_string(i) + ".txt";
            fs::create_directories(fs::path(path).parent_path());
            writeFile(path, "content of file " + std::to_string(i));
        }
        syncBoth();
        original = serverFiles();
        ASSERT_EQ(countFiles(original), 30);
        ASSERT_EQ(listing(b.syncFolder()), original);
    }

    void syncBoth()
    {
        once(a, "A");
        once(b, "B");
    }

    /// The server and client B still hold everything they held at the start,
    /// also after B synced once more.
    void expectNothingLost(const char* when)
    {
        SCOPED_TRACE(when);
        EXPECT_EQ(serverFiles(), original) << "server:\n" << show(serverFiles());
        CliResult rb = b.once();
        EXPECT_EQ(rb.code, 0) << describe(rb);
        EXPECT_EQ(listing(b.syncFolder()), original) << "B:\n" << show(listing(b.syncFolder()));
        EXPECT_EQ(serverFiles(), original);
    }

    Listing original;
};

} // namespace

TEST_F(DataSafety, MissingSyncFolderPausesAndLosesNothing)
{
    const std::string folder = a.syncFolder();
    fs::rename(folder, a.path("unplugged"));

    CliResult paused = a.once(30);
    EXPECT_EQ(paused.code, 1) << describe(paused);
    EXPECT_NE(paused.err.find("The sync folder " + folder + " is missing."), std::string::npos) << describe(paused);
    EXPECT_NE(paused.out.find("Paused: sync folder not found"), std::string::npos) << describe(paused);
    EXPECT_FALSE(fs::exists(folder)) << "a download made the folder anew";
    EXPECT_NE(a.run({"status"}).out.find("Folder state:  Paused: sync folder not found"), std::string::npos);
    expectNothingLost("while the folder is away");

    // Put back: syncing goes on as before.
    fs::rename(a.path("unplugged"), folder);
    CliResult back = a.once();
    EXPECT_EQ(back.code, 0) << describe(back);
    EXPECT_EQ(listing(folder), original);
    expectNothingLost("after the folder came back");
}

TEST_F(DataSafety, EmptyMountPointPausesUntilTheFolderIsChosenAgain)
{
    const std::string folder = a.syncFolder();
    fs::rename(folder, a.path("unmounted"));
    fs::create_directory(folder);

    CliResult paused = a.once(30);
    EXPECT_EQ(paused.code, 1) << describe(paused);
    EXPECT_NE(paused.err.find("is not the prepared sync folder"), std::string::npos) << describe(paused);
    expectNothingLost("while the mount point is empty");
    EXPECT_TRUE(listing(folder).empty());

    // The way out: choosing the folder again takes it as it is, and its files
    // are matched with the server's afresh: they come back, nothing goes.
    CliResult chosen = a.run({"location", folder});
    ASSERT_EQ(chosen.code, 0) << describe(chosen);
    CliResult again = a.once();
    EXPECT_EQ(again.code, 0) << describe(again);
    EXPECT_EQ(listing(folder), original);
    expectNothingLost("after the folder was chosen again");
}

TEST_F(DataSafety, LocationToAnotherNameMovesTheContentIntoTheChosenFolder)
{
    const std::string target = a.path("elsewhere/Documents");
    CliResult moved = a.run({"location", target});
    ASSERT_EQ(moved.code, 0) << describe(moved);
    EXPECT_NE(moved.out.find("Sync folder is now " + target + "."), std::string::npos) << describe(moved);
    EXPECT_EQ(listing(target), original);
    EXPECT_FALSE(fs::exists(a.path("elsewhere/NobrelSync")));

    CliResult synced = a.once();
    EXPECT_EQ(synced.code, 0) << describe(synced);
    expectNothingLost("after the move");

    // And the new place syncs.
    writeFile(target + "/docs/new.txt", "made in the new place");
    ASSERT_EQ(a.once().code, 0);
    ASSERT_EQ(b.once().code, 0);
    EXPECT_EQ(readFile(b.syncFolder() + "/docs/new.txt"), "made in the new place");
}

TEST_F(DataSafety, LocationInsideOrAroundTheCurrentFolderIsRefused)
{
    const std::string folder = a.syncFolder();
    for (const std::string& target : {folder + "/NobrelSync", folder + "/docs", a.path("home")})
    {
        SCOPED_TRACE(target);
        CliResult refused = a.run({"location", target});
        EXPECT_EQ(refused.code, 1) << describe(refused);
        EXPECT_NE(refused.err.find("Folder Location Change Failed!"), std::string::npos) << describe(refused);
        EXPECT_NE(refused.err.find("lies inside"), std::string::npos) << describe(refused);
        EXPECT_NE(a.run({"status"}).out.find("Sync folder:   " + folder + "\n"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(folder + "/NobrelSync"));
    CliResult synced = a.once();
    EXPECT_EQ(synced.code, 0) << describe(synced);
    EXPECT_EQ(listing(folder), original);
    expectNothingLost("after the refused moves");
}

TEST_F(DataSafety, ResetNeverReusesVersionNumbers)
{
    const std::string folder = a.syncFolder();
    CliResult reset = a.run({"reset", "--keep-settings"});
    ASSERT_EQ(reset.code, 0) << describe(reset);

    // The first cycles after the reset end after the delta: every transfer is cut.
    server.setExtraArgs({"--fault-cut-after", "10"});
    std::string error;
    ASSERT_TRUE(server.restart(&error)) << error;
    writeFile(folder + "/docs/new.txt", "new after the reset");
    writeFile(folder + "/docs/file1.txt", "edited after the reset");
    a.once(8);

    server.setExtraArgs({});
    ASSERT_TRUE(server.restart(&error)) << error;
    writeFile(folder + "/docs/file2.txt", "edited later, before a good cycle");
    CliResult good = a.once();
    ASSERT_EQ(good.code, 0) << describe(good) << a.logTail();
    ASSERT_EQ(b.once().code, 0);

    // The new file reached the server and the other client.
    EXPECT_EQ(readFile(server.root() + "/alice/files/docs/new.txt"), "new after the reset");
    EXPECT_EQ(readFile(b.syncFolder() + "/docs/new.txt"), "new after the reset");
    // After a reset the client cannot tell its own edits from the server's
    // versions: the edits stay, the server's versions are kept beside them.
    const Listing local = listing(folder, true);
    for (const auto& [name, content] : std::map<std::string, std::string>{
             {"file1", "edited after the reset"}, {"file2", "edited later, before a good cycle"}})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(readFile(folder + "/docs/" + name + ".txt"), content);
        int copies = 0;
        for (const auto& [path, text] : local)
        {
            if (path.rfind("docs/" + name + "(Conflict_", 0) == 0)
            {
                ++copies;
                EXPECT_EQ(text, "content of file " + name.substr(4));
            }
        }
        EXPECT_EQ(copies, 1) << show(local);
    }

    // Once the user has looked at the copies and removed them, the edits travel.
    for (const auto& [path, text] : local)
    {
        if (path.find("(Conflict_") != std::string::npos)
            fs::remove(folder + "/" + path);
    }
    ASSERT_EQ(a.once().code, 0);
    ASSERT_EQ(b.once().code, 0);
    Listing expected = original;
    expected["docs/new.txt"] = "new after the reset";
    expected["docs/file1.txt"] = "edited after the reset";
    expected["docs/file2.txt"] = "edited later, before a good cycle";
    EXPECT_EQ(serverFiles(), expected) << show(serverFiles());
    EXPECT_EQ(listing(b.syncFolder()), expected);
    EXPECT_EQ(listing(folder), expected);
}

namespace {

/// Sets a client's deletion guard in its configuration file, as a user would.
void setDeletionGuard(const CliClient& client, int count, int percent = 25)
{
    const std::string file = client.path("config/syncclientconfig.xml");
    Nobrel::Data::VariantRow row;
    ASSERT_TRUE(row.read(file));
    row["deletionholdcount"] = Nobrel::Data::VariantField(std::to_string(count));
    row["deletionholdpercent"] = Nobrel::Data::VariantField(std::to_string(percent));
    ASSERT_TRUE(row.write(file));
}

/// Files under a folder of the trash's files folder, by path relative to it.
int filesIn(const std::string& folder)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

} // namespace

TEST_F(DataSafety, AMassOfLocalDeletionsIsHeldUntilConfirmedOrRestored)
{
    setDeletionGuard(a, 10);
    const std::string folder = a.syncFolder();
    fs::remove_all(folder + "/docs");
    fs::remove_all(folder + "/photos");

    CliResult held = a.once();
    EXPECT_EQ(held.code, 0) << describe(held);
    EXPECT_NE(held.out.find("20 files were deleted on this computer. To be safe, the deletions are held back"),
              std::string::npos)
        << describe(held);
    expectNothingLost("while the deletions are held");
    CliResult status = a.run({"status"});
    EXPECT_NE(status.out.find("Held deletions: 23 (see nobrelsync-cli deletions)"), std::string::npos) << status.out;
    CliResult list = a.run({"deletions"});
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("20 files deleted on this computer are held back"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  docs/ (10 files)\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  photos/2024/ (10 files)\n"), std::string::npos) << list.out;

    // Restore: the files come back from the server.
    CliResult restore = a.run({"deletions", "--restore"});
    EXPECT_EQ(restore.code, 0) << describe(restore);
    CliResult back = a.once();
    EXPECT_EQ(back.code, 0) << describe(back);
    EXPECT_EQ(listing(folder), original) << show(listing(folder));
    EXPECT_NE(a.run({"deletions"}).out.find("No deletions are held back."), std::string::npos);
    expectNothingLost("after the restore");

    // Deleted again, and this time confirmed: the deletions reach the server and
    // the other client, whose files go to its trash.
    fs::remove_all(folder + "/docs");
    fs::remove_all(folder + "/photos");
    ASSERT_EQ(a.once().code, 0);
    EXPECT_EQ(serverFiles(), original);
    ASSERT_EQ(a.run({"deletions", "--confirm"}).code, 0);
    ASSERT_EQ(a.once().code, 0);
    Listing expected;
    for (const auto& [path, content] : original)
    {
        if (path.rfind("music", 0) == 0)
            expected[path] = content;
    }
    EXPECT_EQ(serverFiles(), expected) << show(serverFiles());
    // The other client holds its own guard at 50: 20 files go through, into its trash.
    ASSERT_EQ(b.once().code, 0);
    EXPECT_EQ(listing(b.syncFolder()), expected) << show(listing(b.syncFolder()));
    EXPECT_EQ(filesIn(b.trashFiles()), 20);
    // Each file is in the trash with the path it came from.
    EXPECT_EQ(readFile(b.trashFiles() + "/file3.txt"), "content of file 3");
    EXPECT_NE(readFile(b.path("xdgdata/Trash/info/file3.txt.trashinfo")).find("Path=" + b.syncFolder() + "/docs/file3.txt"),
              std::string::npos);
}

TEST_F(DataSafety, AMassOfDeletionsFromAnotherComputerIsHeldBeforeLocalFilesGo)
{
    setDeletionGuard(a, 0); // the deleting client lets them go
    setDeletionGuard(b, 10);
    fs::remove_all(a.syncFolder() + "/docs");
    fs::remove_all(a.syncFolder() + "/photos");
    ASSERT_EQ(a.once().code, 0);
    ASSERT_EQ(countFiles(serverFiles()), 10);

    CliResult held = b.once();
    EXPECT_EQ(held.code, 0) << describe(held);
    EXPECT_NE(held.out.find("20 files were deleted on another computer"), std::string::npos) << describe(held);
    EXPECT_EQ(listing(b.syncFolder()), original) << show(listing(b.syncFolder()));
    EXPECT_EQ(filesIn(b.trashFiles()), 0);
    // Still held after another pass: nothing is sent back meanwhile.
    ASSERT_EQ(b.once().code, 0);
    EXPECT_EQ(countFiles(serverFiles()), 10);
    CliResult list = b.run({"deletions"});
    EXPECT_NE(list.out.find("20 files deleted on another computer"), std::string::npos) << list.out;

    // Restore: B sends them back, and A gets them again.
    ASSERT_EQ(b.run({"deletions", "--restore"}).code, 0);
    ASSERT_EQ(b.once().code, 0);
    EXPECT_EQ(serverFiles(), original) << show(serverFiles());
    ASSERT_EQ(a.once().code, 0);
    EXPECT_EQ(listing(a.syncFolder()), original);

    // Deleted once more on A and confirmed on B: into B's trash.
    fs::remove_all(a.syncFolder() + "/docs");
    fs::remove_all(a.syncFolder() + "/photos");
    ASSERT_EQ(a.once().code, 0);
    ASSERT_EQ(b.once().code, 0);
    EXPECT_EQ(listing(b.syncFolder()), original);
    ASSERT_EQ(b.run({"deletions", "--confirm"}).code, 0);
    ASSERT_EQ(b.once().code, 0);
    EXPECT_EQ(listing(b.syncFolder()), serverFiles());
    EXPECT_EQ(countFiles(listing(b.syncFolder())), 10);
    EXPECT_EQ(filesIn(b.trashFiles()), 20);
    EXPECT_NE(b.run({"deletions"}).out.find("No deletions are held back."), std::string::npos);
}
