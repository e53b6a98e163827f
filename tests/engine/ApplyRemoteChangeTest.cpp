/*
 * Drives a RemoteChangeApplier against temporary folders and an opened FSSyncDB, and checks what
 * an incoming server record does to the user's files. The usual path is to put a file in the
 * download cache, optionally a local file with its stored record, and then pass the server's
 * record to applyRemoteChange. The outcome is read back from the sync folder, the cache, the
 * counters, the activity entries and the log. Faults and mid-install saves are injected through
 * the shared FaultyFileSystem, which has to be armed after the files are arranged. The applier
 * answers true when the cycle may go on, including when a local file was kept, and false when the
 * record could not be applied.
 */
#include "tests/engine/EngineTestSupport.h"

#include "engine/RemoteChangeApplier.h"

#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "local/SyncFolderMark.h"
#include "platform/Platform.h"
#include "tests/net/LogCapture.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

using namespace Nobrel::Sync;
using namespace Nobrel::Test;

namespace fs = std::filesystem;

namespace {

// Gives each test its own sync folder, data folder, database and applier. The applier works on the
// fixture's own members, so a test can change files or sending after SetUp and the next apply sees
// it.
class ApplyRemoteChangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The two folders are siblings, so a snapshot of sync shows neither the database nor the
        // cached downloads, both of which lie under data.
        sync = temp.file("sync");
        data = temp.file("data");
        fs::create_directories(sync);
        fs::create_directories(data);
        db = std::make_shared<FSSyncDB>();
        ASSERT_TRUE(db->openDB(data + "/syncclient.db", ""));
        ASSERT_TRUE(SyncFolderMark::write(sync, "folder-1"));
        context = std::make_unique<SyncContext>(files, sync, data, db, report);
        // The applier needs a finished context, and it is handed the still empty sending list.
        // Tests append to that list later and expect the applier to notice, so the same vector has
        // to stay in use.
        applier = std::make_unique<RemoteChangeApplier>(*context, sending);
    }

    // Joined as the engine joins them, so that paths compare equal on every system.
    std::string local(const std::string& path) const { return SyncContext::localPathOf(sync, backslashes(path)); }
    // A cached download has the same relative path as its item, below .nobrelcache in the data
    // folder. For example, docs/a.txt waits in data at .nobrelcache/docs/a.txt.
    std::string cached(const std::string& path) const
    {
        return SyncContext::localPathOf(data, backslashes(".nobrelcache/" + path));
    }
    // Tests write paths with forward slashes, while records and log lines carry backslashes:
    // docs/a.txt becomes docs\a.txt. The argument is taken by value because it is changed in
    // place.
    static std::string backslashes(std::string path)
    {
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    /// A server file whose download waits in the cache.
    FSSyncRecordPtr downloaded(const std::string& path, const std::string& content, std::int64_t modified,
                               const std::string& friendly = "PC1")
    {
        // The size comes from the content, so the record agrees with the cached file and passes
        // the completeness check. Tests that want a short download build the record and the cached
        // file separately. Type 1 is a file, type 0 a folder.
        auto record = remoteRecord(path, 1, static_cast<std::int64_t>(content.size()), modified, friendly);
        makeFile(cached(path), content, modified);
        return record;
    }

    /// The local file as the last sync left it: on disk and stored.
    void synced(const std::string& path, const std::string& content, std::int64_t modified)
    {
        // Disk and stored record get the same size and time, which is what makes the file count as
        // unchanged. Calling makeFile on the same path afterwards changes the disk alone and so
        // turns it into a local edit.
        makeFile(local(path), content, modified);
        auto record = remoteRecord(path, 1, static_cast<std::int64_t>(content.size()), modified);
        ASSERT_TRUE(db->insertObject(*record));
    }

    // The newest entry comes first, so the change applied first is found at the back.
    std::vector<FSActivityPtr> activities()
    {
        std::vector<FSActivityPtr> entries;
        db->getActivities(entries);
        return entries;
    }

    /// Names in folder matching the pattern.
    std::vector<std::string> matching(const std::string& folder, const std::string& pattern)
    {
        // Looks at the folder itself, not at its subfolders. The order of the names is
        // unspecified, so callers check the count before they use an element.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
        {
            std::string name = entry.path().filename().string();
            // regex_match has to cover the whole name, so a pattern for report(...) does not pick
            // up myreport(...). Parentheses and dots that belong to the name must be escaped in
            // the pattern.
            if (std::regex_match(name, std::regex(pattern)))
                names.push_back(name);
        }
        return names;
    }

    // Members are destroyed in reverse order. Declared first, the folder outlives the database,
    // the context and the applier that work inside it.
    TempDir temp;
    /// The steps' file system: the real one unless a test makes calls fail.
    FaultyFileSystem files;
    std::string sync;
    std::string data;
    std::shared_ptr<FSSyncDB> db;
    RecordingReport report;
    std::unique_ptr<SyncContext> context;
    /// The local changes not sent yet, as the applier sees them.
    std::vector<Nobrel::DataSync::DataSyncRecordPtr> sending;
    // Declared last so that it is destroyed before the context and the sending list it was built
    // on.
    std::unique_ptr<RemoteChangeApplier> applier;
};

// Matches the time part of a conflict copy's name: four digits, then five groups of two, as in
// 2020-01-01-00-00-00.
const std::string STAMP = R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2})";

// Covers the plain path: a folder record, a file whose parent is missing, and a file in the root
// that carries an attribute.
TEST_F(ApplyRemoteChangeTest, CreatesFoldersAndInstallsFilesWithTheirTimes)
{
    EXPECT_TRUE(applier->applyRemoteChange(remoteRecord("docs", 0, 0, recordTimeAt(0))));
    EXPECT_TRUE(fs::is_directory(local("docs")));

    // The parent of a file is created when missing; a file with no parent lands in the root.
    auto deep = downloaded("docs/sub/report.txt", "hello", recordTimeAt(100));
    auto top = downloaded("top.sh", "#!/bin/sh\n", recordTimeAt(200));
    // The x attribute asks for an executable file. Whether the bit can be seen afterwards depends
    // on the file system, so the check below compares it with a probe of the same temporary folder
    // instead of expecting true.
    top->setAttribs("x,");
    ASSERT_TRUE(applier->applyRemoteChange(deep));
    ASSERT_TRUE(applier->applyRemoteChange(top));

    EXPECT_EQ(readFile(local("docs/sub/report.txt")), "hello");
    EXPECT_EQ(modifiedOf(local("docs/sub/report.txt")), recordTimeAt(100));
    EXPECT_EQ(modifiedOf(local("top.sh")), recordTimeAt(200));
    EXPECT_EQ(Nobrel::Platform::Platform::instance().isExecutable(local("top.sh")),
              systemKeepsExecutableBit(temp.path()));
    // Two files were installed. Neither the docs folder record nor the docs/sub folder made on the
    // way is counted, and neither leaves an activity entry.
    EXPECT_EQ(applier->counts().changed, 2);
    // A successful install uses up the cached download.
    EXPECT_FALSE(fs::exists(cached("docs/sub/report.txt")));
    EXPECT_EQ(temporaryFilesIn(sync), 0);

    auto entries = activities();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.back()->getType(), FSActivity::TYPE_DOWNLOAD);
    EXPECT_EQ(entries.back()->getMessage(), "docs\\sub\\report.txt (5 bytes)");
    EXPECT_EQ(entries.back()->getFriendly(), "PC1");
}

// The local file has no stored record, yet there is no conflict: equal bytes settle the matter
// before the question of whether it was ever synced.
TEST_F(ApplyRemoteChangeTest, TheSameFileAlreadyThereIsLeftAsItIs)
{
    // Same size, time within a second, same bytes: nothing to do.
    makeFile(local("a.txt"), "local", recordTimeAt(10) + 3000000);
    auto record = downloaded("a.txt", "local", recordTimeAt(10));
    ASSERT_TRUE(applier->applyRemoteChange(record));

    EXPECT_EQ(readFile(local("a.txt")), "local");
    // The small time difference is not corrected either. The local file keeps its own time, while
    // the cached copy, which is no longer needed, is removed.
    EXPECT_EQ(modifiedOf(local("a.txt")), recordTimeAt(10) + 3000000);
    EXPECT_FALSE(fs::exists(cached("a.txt")));
    // Neither counter can go below zero, so a sum of zero means both are zero.
    EXPECT_EQ(applier->counts().changed + applier->counts().conflicts, 0);
    EXPECT_TRUE(activities().empty());
}

// Both texts have five bytes, so a comparison of size and time alone would take them for the same
// file and drop the server's version without a word.
TEST_F(ApplyRemoteChangeTest, SizeAndTimeAlikeButOtherBytesIsAConflict)
{
    // Two saves of the same length within one second: only the bytes tell.
    makeFile(local("a.txt"), "local", recordTimeAt(10) + 3000000);
    auto record = downloaded("a.txt", "remot", recordTimeAt(10), "PC1");
    ASSERT_TRUE(applier->applyRemoteChange(record));

    EXPECT_EQ(readFile(local("a.txt")), "local");
    auto copies = matching(sync, R"(a\(Conflict_PC1_.*\)\.txt)");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(sync + "/" + copies[0]), "remot");
    EXPECT_EQ(applier->counts().conflicts, 1);
}

// Replacement has to put a new file under the old name. The hard link still reads the old content
// afterwards, which would fail if the bytes were written into the existing file.
TEST_F(ApplyRemoteChangeTest, AnUnchangedLocalFileIsReplacedByRenameNotRewritten)
{
    synced("docs/a.txt", "old content", recordTimeAt(0));
    // A second name for the old file: an in-place rewrite would change it too.
    fs::create_hard_link(local("docs/a.txt"), temp.file("old-link"));
    // A mode chosen by the test shows whether the new file takes over the permissions of the one
    // it replaces.
    fs::permissions(local("docs/a.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // As the system shows it (Windows keeps only "read-only" of these bits).
    const fs::perms mode = fs::status(local("docs/a.txt")).permissions() & fs::perms::all;

    LogCapture log("Sync");
    auto record = downloaded("docs/a.txt", "new content!", recordTimeAt(60));
    ASSERT_TRUE(applier->applyRemoteChange(record));

    EXPECT_EQ(readFile(local("docs/a.txt")), "new content!");
    EXPECT_EQ(modifiedOf(local("docs/a.txt")), recordTimeAt(60));
    EXPECT_EQ(readFile(temp.file("old-link")), "old content");
    EXPECT_EQ(fs::status(local("docs/a.txt")).permissions() & fs::perms::all, mode);
    EXPECT_EQ(temporaryFilesIn(sync), 0);
    EXPECT_EQ(applier->counts().changed, 1);
    EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "FS Update for docs\\a.txt"));
}

// Calls installDownloadedFile directly, because applyRemoteChange would reject the short download
// earlier and the checks inside the install would not be reached.
TEST_F(ApplyRemoteChangeTest, AFailedInstallLeavesTheOldFileAndNoTemporaryFile)
{
    synced("a.txt", "old content", recordTimeAt(0));
    const auto before = snapshot(sync);

    // The copy is made, then found short of the record's size: the cache changed
    // after the download was checked.
    auto shortCopy = remoteRecord("a.txt", 1, 100, recordTimeAt(60));
    // The cached file has 9 bytes and the record says 100, so the size check after the copy fails
    // before anything is renamed.
    makeFile(cached("a.txt"), "only part", recordTimeAt(60));
    EXPECT_FALSE(applier->installDownloadedFile(shortCopy, local("a.txt")));
    // Equal snapshots prove two things at once: the old file is untouched and no temporary file
    // was left beside it.
    EXPECT_EQ(snapshot(sync), before);
    // A failed install keeps the download in the cache, unlike a successful one.
    EXPECT_TRUE(fs::exists(cached("a.txt")));

    // The copy is complete but cannot be renamed over the target (a folder).
    fs::create_directories(local("folder/inside"));
    auto blocked = downloaded("folder", "content", recordTimeAt(60));
    // Taken again because the folder was added after the first snapshot.
    const auto withFolder = snapshot(sync);
    EXPECT_FALSE(applier->installDownloadedFile(blocked, local("folder")));
    EXPECT_EQ(snapshot(sync), withFolder);
    EXPECT_EQ(applier->counts().changed, 0);
    EXPECT_TRUE(activities().empty());
}

// Tries both ways a download can be unusable: first no cached file at all, then one of 5 bytes
// where the record says 12.
TEST_F(ApplyRemoteChangeTest, AMissingOrShortDownloadStopsTheApplyWithoutTouchingTheFile)
{
    synced("a.txt", "old content", recordTimeAt(0));
    const auto before = snapshot(sync);
    LogCapture log("Sync");

    EXPECT_FALSE(applier->applyRemoteChange(remoteRecord("a.txt", 1, 12, recordTimeAt(60))));
    makeFile(cached("a.txt"), "short", recordTimeAt(60));
    EXPECT_FALSE(applier->applyRemoteChange(remoteRecord("a.txt", 1, 12, recordTimeAt(60))));

    EXPECT_EQ(snapshot(sync), before);
    // One error line for each of the two attempts.
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "FS Download missing or incomplete: a.txt"), 2);
}

// One shape of file name for the conflict naming rule. The name field becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct ConflictCase
{
    const char* name;
    const char* path;
    std::string copyPattern; // the conflict copy's name in its folder
};

// Adds the parameter to the common fixture, so the parameterized test has the same helpers and
// folders as the others.
class ConflictNameTest : public ApplyRemoteChangeTest, public ::testing::WithParamInterface<ConflictCase>
{
};

// Three versions meet: synced at 0, edited locally at 30, changed on the server at 60. The
// server's version is the newest, but the local edit keeps the name and the server's version gets
// the conflict name.
TEST_P(ConflictNameTest, TheServerVersionGoesBesideTheChangedLocalFile)
{
    const ConflictCase& c = GetParam();
    synced(c.path, "as synced", recordTimeAt(0));
    // The stored record still describes the 9 bytes of time 0, while the disk now has 14 bytes of
    // time 30. That difference marks the file as edited.
    makeFile(local(c.path), "edited locally", recordTimeAt(30));
    auto record = downloaded(c.path, "server version", recordTimeAt(60), "PC1");
    ASSERT_TRUE(applier->applyRemoteChange(record));

    EXPECT_EQ(readFile(local(c.path)), "edited locally");
    // The copy belongs in the item's own folder, which for src/Makefile is src and not the root.
    const std::string folder = fs::path(local(c.path)).parent_path().string();
    auto copies = matching(folder, c.copyPattern);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(folder + "/" + copies[0]), "server version");
    EXPECT_EQ(modifiedOf(folder + "/" + copies[0]), recordTimeAt(60));
    EXPECT_EQ(applier->counts().conflicts, 1);
    EXPECT_FALSE(fs::exists(cached(c.path)));
    auto entries = activities();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->getType(), FSActivity::TYPE_CONFLICT);
    // The entry names the item itself, not the conflict copy, and gives the size of the server's
    // version, 14 bytes.
    EXPECT_EQ(entries[0]->getMessage(), record->getFullPath() + " (14 bytes)");
}

// The conflict part goes before the last extension: archive.tar.gz becomes
// archive.tar(Conflict_PC1_...).gz. A name without an extension, such as Makefile, gets it at the
// end.
INSTANTIATE_TEST_SUITE_P(
    Names, ConflictNameTest,
    ::testing::Values(ConflictCase{"Extension", "report.docx", R"(report\(Conflict_PC1_)" + STAMP + R"(\)\.docx)"},
                      ConflictCase{"NoExtension", "src/Makefile", R"(Makefile\(Conflict_PC1_)" + STAMP + R"(\))"},
                      ConflictCase{"TwoExtensions", "archive.tar.gz",
                                   R"(archive\.tar\(Conflict_PC1_)" + STAMP + R"(\)\.gz)"}),
    [](const auto& info) { return std::string(info.param.name); });

// An earlier conflict copy is replaced when device, base name and extension all match, so repeated
// server changes do not pile up copies.
TEST_F(ApplyRemoteChangeTest, ANewCopyFromTheSameDeviceReplacesItsEarlierOneOnly)
{
    if (!systemTrashTakesFiles(temp.path()))
        GTEST_SKIP() << "the system's trash takes no file here";
    synced("report.docx", "as synced", recordTimeAt(0));
    makeFile(local("report.docx"), "edited locally", recordTimeAt(30));
    // Near misses: each name differs from the earlier copy in one part, the device, the base name
    // or the extension. A looser match would remove one of them.
    const std::vector<std::string> others = {
        "report(Conflict_PC2_2020-01-01-00-00-00).docx",   // another device
        "myreport(Conflict_PC1_2020-01-01-00-00-00).docx", // another file
        "report(Conflict_PC1_2020-01-01-00-00-00).txt",    // another file's copy
    };
    // Each file holds its own name as content, so the later check shows that it exists and was not
    // overwritten.
    for (const auto& name : others)
        makeFile(local(name), name, recordTimeAt(0));
    makeFile(local("report(Conflict_PC1_2020-01-01-00-00-00).docx"), "first copy", recordTimeAt(0));

    LogCapture log("Sync");
    ASSERT_TRUE(applier->applyRemoteChange(downloaded("report.docx", "second copy", recordTimeAt(60))));

    EXPECT_FALSE(fs::exists(local("report(Conflict_PC1_2020-01-01-00-00-00).docx")));
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "FS Removed Existing Conflict File: "), 1);
    for (const auto& name : others)
        EXPECT_EQ(readFile(local(name)), name);
    // The earlier copy's name would match this pattern as well, so a single hit means that it is
    // gone and the new one took its place.
    auto copies = matching(sync, R"(report\(Conflict_PC1_)" + STAMP + R"(\)\.docx)");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(local(copies[0])), "second copy");
}

// Four states in which the local file must not be overwritten. In each of them the server's 14
// bytes go into a conflict copy and the local file keeps its content.
TEST_F(ApplyRemoteChangeTest, AnUnchangedFileThatCannotBeReplacedGetsAConflictCopy)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& path)> arrange;
    };
    const std::vector<Case> cases = {
        {"never synced", [&](const std::string& path) { makeFile(local(path), "never synced", recordTimeAt(0)); }},
        {"in the send list",
         [&](const std::string& path) {
             synced(path, "being sent", recordTimeAt(0));
             // The stored record matches the file on disk, so the send list alone keeps it from
             // being replaced.
             sending.push_back(remoteRecord(path, 1, 10, recordTimeAt(0)));
         }},
        {"read-only",
         [&](const std::string& path) {
             synced(path, "read only", recordTimeAt(0));
             ::chmod(local(path).c_str(), 0444);
         }},
        {"created by another peer",
         [&](const std::string& path) {
             makeFile(local(path), "other peer", recordTimeAt(0));
             // Size and time agree with the file, 10 bytes at time 0. What sets this record apart
             // is its host, hostC.
             auto stored = remoteRecord(path, 1, 10, recordTimeAt(0), "PC1", "hostC");
             ASSERT_TRUE(db->insertObject(*stored));
         }},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A separate file for each case, since the folder, the counters and the send list carry
        // over from one case to the next.
        const std::string path = "case" + std::to_string(n++) + ".txt";
        c.arrange(path);
        const std::string before = readFile(local(path));
        ASSERT_TRUE(applier->applyRemoteChange(downloaded(path, "server version", recordTimeAt(60))));
        EXPECT_EQ(readFile(local(path)), before);
        // n was already advanced when the path was made, so n - 1 is the number of the current
        // case.
        EXPECT_EQ(matching(sync, "case" + std::to_string(n - 1) + R"(\(Conflict_PC1_.*)").size(), 1u);
    }
    EXPECT_EQ(applier->counts().conflicts, static_cast<int>(cases.size()));
    EXPECT_EQ(applier->counts().changed, 0);
}

// Five deletions: one of an unchanged file, three of files holding work the server may not have,
// and one of a file that is not there. Only the first removes anything.
TEST_F(ApplyRemoteChangeTest, DeletesWhatTheServerDeletedUnlessItHoldsLocalWork)
{
    if (!systemTrashTakesFiles(temp.path()))
        GTEST_SKIP() << "the system's trash takes no file here";
    synced("gone.txt", "unchanged", recordTimeAt(0));
    synced("edited.txt", "as synced", recordTimeAt(0));
    makeFile(local("edited.txt"), "edited since", recordTimeAt(30));
    synced("sending.txt", "in send list", recordTimeAt(0));
    sending.push_back(remoteRecord("sending.txt", 1, 12, recordTimeAt(0)));
    makeFile(local("unsynced.txt"), "never synced", recordTimeAt(0));

    // A deletion is an ordinary record with the deleted flag set. The type still matters, because
    // files and folders are judged by different rules.
    auto deleted = [](const std::string& path, int type) {
        auto record = remoteRecord(path, type, 0, recordTimeAt(0));
        record->setDeleted(true);
        return record;
    };
    LogCapture log("Sync");
    // Keeping a file or finding none is not a failure that stops the cycle, so the answer is true
    // for each of the five.
    for (const char* path : {"gone.txt", "edited.txt", "sending.txt", "unsynced.txt", "missing.txt"})
        EXPECT_TRUE(applier->applyRemoteChange(deleted(path, 1))) << path;

    EXPECT_FALSE(fs::exists(local("gone.txt")));
    // Into the desktop trash, with the record of where it came from (the
    // freedesktop trash, which the test program keeps in a folder of its own).
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"))
    {
        const std::string trash = std::string(dataHome) + "/Trash";
        EXPECT_EQ(readFile(trash + "/files/gone.txt"), "unchanged");
        EXPECT_NE(readFile(trash + "/info/gone.txt.trashinfo").find("Path=" + local("gone.txt")), std::string::npos);
    }
    EXPECT_EQ(readFile(local("edited.txt")), "edited since");
    EXPECT_TRUE(fs::exists(local("sending.txt")));
    EXPECT_TRUE(fs::exists(local("unsynced.txt")));
    EXPECT_EQ(applier->counts().removed, 1);
    EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "FS Deleted OK: gone.txt"));
    // The missing file is reported in the log but adds no activity entry, which is why a single
    // entry is expected below.
    EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, " Failed deleting file/dir missing.txt"));
    auto entries = activities();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->getType(), FSActivity::TYPE_DELETE);
    EXPECT_EQ(entries[0]->getMessage(), "gone.txt");
}

// A folder deletion must not take along content the server does not know about. Entries that
// systems and editors leave behind do not count as content; one other entry is enough to keep the
// folder.
TEST_F(ApplyRemoteChangeTest, AFolderGoesOnlyWhenItHoldsNothingButIgnorableEntries)
{
    if (!systemTrashTakesFiles(temp.path()))
        GTEST_SKIP() << "the system's trash takes no file here";
    struct Case
    {
        const char* folder;
        std::vector<std::string> files;   // created inside
        std::vector<std::string> folders; // created inside
        bool removed;
        // Where a folder also holds desktop.ini, the trace must name the other entry, which shows
        // that the ignorable one was passed over.
        const char* blocker; // named in the trace line when kept
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}, true, ""},
        {"ignorable",
         {"desktop.ini", "Thumbs.db", "~$draft.docx", ".DS_Store", ".~nobrel-abc123.tmp", "x.tmp"},
         {},
         true,
         ""},
        // Never uploaded, so the only copy: the folder stays.
        {"conflictcopy", {"desktop.ini", "notes(Conflict_PC1_2020-01-01-00-00-00).txt"}, {}, false,
         "notes(Conflict_PC1_2020-01-01-00-00-00).txt"},
        {"dotfile", {".env"}, {}, false, ".env"},
        {"userfile", {"desktop.ini", "notes.txt"}, {}, false, "notes.txt"},
        {"hiddenfolder", {}, {".git"}, false, ".git"},
        {"tildefolder", {}, {"~work"}, false, "~work"},
    };
    auto deletedFolder = [](const std::string& path) {
        auto record = remoteRecord(path, 0, 0, recordTimeAt(0));
        record->setDeleted(true);
        return record;
    };
    LogCapture log("Sync");
    int removed = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        fs::create_directories(local(c.folder));
        for (const auto& file : c.files)
            makeFile(local(std::string(c.folder) + "/" + file), "x", recordTimeAt(0));
        for (const auto& folder : c.folders)
        {
            // The subfolder itself is the blocker, even with a name like ~work that begins as an
            // ignorable file's does. The trace names the subfolder and not the HEAD file inside
            // it.
            makeFile(local(std::string(c.folder) + "/" + folder + "/HEAD"), "ref", recordTimeAt(0));
        }
        // The answer is true whether the folder was removed or kept, so the folder on disk has to
        // be checked separately.
        EXPECT_TRUE(applier->applyRemoteChange(deletedFolder(c.folder)));
        EXPECT_EQ(!fs::exists(local(c.folder)), c.removed);
        removed += c.removed ? 1 : 0;
        if (!c.removed)
        {
            EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "FS Cannot Delete Folder: " + local(c.folder) +
                                                               " Found file : " + c.blocker));
        }
    }
    EXPECT_EQ(applier->counts().removed, removed);

    // A folder that is the parent of an item being sent stays.
    fs::create_directories(local("parent"));
    // The item exists only in the send list and not on disk. The folder is therefore empty and
    // would be removed by the rule above; the pending item is what keeps it.
    sending.push_back(remoteRecord("parent/new.txt", 1, 1, recordTimeAt(0)));
    EXPECT_TRUE(applier->applyRemoteChange(deletedFolder("parent")));
    EXPECT_TRUE(fs::exists(local("parent")));
}

// If the trash refuses an item, it must not be deleted for good instead. Both a file and a folder
// are tried.
TEST_F(ApplyRemoteChangeTest, WhatTheTrashCannotTakeIsKeptWithAnErrorEntry)
{
    synced("gone.txt", "unchanged", recordTimeAt(0));
    fs::create_directories(local("folder"));
    // A trash that cannot be made: its place is taken by a file. Where the
    // trash is not the desktop's under XDG_DATA_HOME, its call fails instead.
    makeFile(temp.file("xdg/Trash"), "not a folder", recordTimeAt(0));
    ScopedEnv dataHome("XDG_DATA_HOME", temp.file("xdg"));
    // Asked after the environment has been changed: if the trash still takes files, the blocked
    // folder had no effect here and the failure has to be injected.
    if (systemTrashTakesFiles(temp.path()))
        files.failOn(FaultyFileSystem::Op::MoveToTrash);

    for (const auto& [path, type] : std::vector<std::pair<std::string, int>>{{"gone.txt", 1}, {"folder", 0}})
    {
        SCOPED_TRACE(path);
        auto record = remoteRecord(path, type, 0, recordTimeAt(0));
        record->setDeleted(true);
        // A refusal does not stop the cycle. It shows up as an error entry for the user, and the
        // item stays in place.
        EXPECT_TRUE(applier->applyRemoteChange(record));
        EXPECT_TRUE(fs::exists(local(path)));
    }
    EXPECT_EQ(readFile(local("gone.txt")), "unchanged");
    EXPECT_EQ(applier->counts().removed, 0);
    auto entries = activities();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries)
    {
        EXPECT_EQ(entry->getType(), FSActivity::TYPE_ERROR);
        EXPECT_NE(entry->getMessage().find("could not be moved to the trash; it is kept here"), std::string::npos);
    }
}

// Missing parents are created below the sync folder, but not the sync folder itself. Both a file
// with a missing parent and a folder record have to fail when the root is gone.
TEST_F(ApplyRemoteChangeTest, TheSyncFolderItselfIsNeverMadeAnew)
{
    fs::remove_all(sync);
    LogCapture log("Sync");
    // The download waits under data, which was not removed, so the failure comes from the missing
    // root and not from the cache.
    EXPECT_FALSE(applier->applyRemoteChange(downloaded("docs/a.txt", "a", recordTimeAt(0))));
    EXPECT_FALSE(applier->applyRemoteChange(remoteRecord("docs", 0, 0, recordTimeAt(0))));
    EXPECT_FALSE(fs::exists(sync));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, "FS Failed creating directory " + local("docs")));
}

// The user saves the file after the applier has decided that it may install. The install has to
// notice this at the last moment and fall back to a conflict copy.
TEST_F(ApplyRemoteChangeTest, ASaveMadeWhileTheFileIsPutInPlaceIsKept)
{
    struct Case
    {
        const char* path;
        bool syncedBefore; // an unchanged synced file stands there; else nothing
    };
    // The two situations differ in what the install expects at the path: the old synced file, or
    // nothing at all.
    for (const Case& c : {Case{"report.txt", true}, Case{"fresh.txt", false}})
    {
        SCOPED_TRACE(c.path);
        if (c.syncedBefore)
            synced(c.path, "as synced", recordTimeAt(0));
        // In the middle of the install: after the conflict check, before the rename.
        files.clear();
        const auto save = [&](const std::string&) { makeFile(local(c.path), "saved by the user", recordTimeAt(90)); };
        // An install ends in one of two calls, depending on whether the file was readied
        // beforehand. Hooking both makes the save happen on either route.
        files.beforeCall(FaultyFileSystem::Op::InstallMove, local(c.path), save);
        files.beforeCall(FaultyFileSystem::Op::InstallReadied, local(c.path), save);
        EXPECT_TRUE(applier->applyRemoteChange(downloaded(c.path, "server version", recordTimeAt(60))));
        EXPECT_EQ(readFile(local(c.path)), "saved by the user");
        // Drops the four characters of .txt, so report.txt gives report for the pattern.
        const std::string stem = std::string(c.path).substr(0, std::string(c.path).size() - 4);
        const auto copies = matching(sync, stem + R"(\(Conflict_PC1_.*\)\.txt)");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFile(local(copies[0])), "server version");
    }
    // The last hook refers to variables of the finished loop and must not stay registered.
    files.clear();
    EXPECT_EQ(applier->counts().changed, 0);
    EXPECT_EQ(applier->counts().conflicts, 2);
    EXPECT_EQ(temporaryFilesIn(sync), 0);
}

// Contrast with a file that cannot be replaced: there a local file still stands under the name, so
// a conflict copy is enough and the cycle goes on. Here nothing stands there, so the apply has to
// stop.
TEST_F(ApplyRemoteChangeTest, ANewFileThatCannotBePutInPlaceStopsTheApplyStep)
{
    // Both ways of putting a file in place are blocked, so neither can stand in for the other.
    files.failOn(FaultyFileSystem::Op::InstallMove);
    files.failOn(FaultyFileSystem::Op::InstallReadied);
    LogCapture log("Sync");
    const bool goOn = applier->applyRemoteChange(downloaded("new.txt", "server version", recordTimeAt(60)));
    // No conflict copy standing in for a file that is not there: the next scan
    // would send the empty name as a deletion.
    EXPECT_FALSE(goOn);
    EXPECT_FALSE(fs::exists(local("new.txt")));
    EXPECT_TRUE(matching(sync, R"(new\(Conflict_.*)").empty());
    EXPECT_EQ(applier->counts().conflicts, 0);
    EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, "FS Install failed; nothing is put in place of new.txt"));
}

// On a file system that ignores case, asking whether Readme.txt exists would find README.TXT. The
// check has to compare the stored name itself, and a missing parent folder gives false.
TEST_F(ApplyRemoteChangeTest, ExactCaseCheckComparesNamesByteByByte)
{
    makeFile(local("README.TXT"), "x", recordTimeAt(0));
    EXPECT_TRUE(applier->existsWithExactCase(local("README.TXT")));
    EXPECT_FALSE(applier->existsWithExactCase(local("Readme.txt")));
    EXPECT_FALSE(applier->existsWithExactCase(local("missing/README.TXT")));
}

TEST_F(ApplyRemoteChangeTest, AFolderThatCannotBeCreatedStopsTheApplyWithAnErrorEntry)
{
    // A file stands where the parent folder would have to be, so no folder can be made below it.
    makeFile(local("blocker"), "a file where the folder goes", recordTimeAt(0));
    LogCapture log("Sync");
    EXPECT_FALSE(applier->applyRemoteChange(remoteRecord("blocker/sub", 0, 0, recordTimeAt(0))));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, "FS Sync Rejected. Failed creating directory: blocker\\sub"));
    auto entries = activities();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->getType(), FSActivity::TYPE_ERROR);
}

} // namespace

// Runs one table of faults through the same steps: arrange, take a snapshot, make the chosen calls
// fail, apply, compare. Whatever fails, files that were there before must be unchanged, unless the
// item itself was replaced by the server's version.
TEST_F(ApplyRemoteChangeTest, EachFailingFileOperationLeavesTheUsersFilesAndSetsTheItemAsideOrKeepsIt)
{
    using Op = FaultyFileSystem::Op;
    // What must stand at the item's path afterwards. This is independent of the answer: a kept
    // local file goes with true in some rows and with false in others.
    enum class After
    {
        Untouched, ///< the item's path holds what it held before
        Server,    ///< the server's version was put in place
        Nothing    ///< nothing stands at the item's path
    };
    struct Row
    {
        std::vector<Op> fail;     // every call of these on a path containing the item's folder fails
        const char* item;         // the record's path; its first component is the row's own folder
        // Runs before the faults are armed, so that it can create files, and returns the record to
        // apply.
        std::function<FSSyncRecordPtr()> arrange;
        bool goOn;                // applyRemoteChange's answer: applied or kept (true), set aside (false)
        After after;
    };
    auto deleted = [](const std::string& path, int type) {
        auto record = remoteRecord(path, type, 0, recordTimeAt(0));
        record->setDeleted(true);
        return record;
    };
    const std::string server = "server version";
    auto incoming = [&](const std::string& path) { return downloaded(path, server, recordTimeAt(60)); };
    // The rows share one sync folder and one database. A top folder of its own keeps each row's
    // files apart and lets the fault filter hit its paths in both the sync folder and the cache.
    const std::vector<Row> rows = {
        {{Op::CreateFolder}, "mkdir/new", [&] { return remoteRecord("mkdir/new", 0, 0, recordTimeAt(0)); }, false,
         After::Nothing},
        {{Op::CreateFolder}, "mkparent/sub/a.txt", [&] { return incoming("mkparent/sub/a.txt"); }, false,
         After::Nothing},
        {{Op::TargetInfo}, "unseen/sub/a.txt",
         [&] {
             // A neighbour in the same folder, so the comparison of snapshots has a user file to
             // watch.
             makeFile(local("unseen/sub/keep.txt"), "mine", recordTimeAt(0));
             return incoming("unseen/sub/a.txt");
         },
         false, After::Nothing},
        // Not readied, so moved into place by itself.
        {{Op::ReadyInstall, Op::InstallMove}, "move/a.txt", [&] { return incoming("move/a.txt"); }, false,
         After::Nothing},
        {{Op::InstallReadied}, "readied/a.txt", [&] { return incoming("readied/a.txt"); }, false, After::Nothing},
        {{Op::ReadyInstall}, "ready/a.txt", [&] { return incoming("ready/a.txt"); }, true, After::Server},
        {{Op::SyncFiles}, "syncfiles/a.txt", [&] { return incoming("syncfiles/a.txt"); }, true, After::Server},
        {{Op::SetModifiedTime}, "settime/a.txt", [&] { return incoming("settime/a.txt"); }, true, After::Server},
        {{Op::SetCustomPermissions}, "chmod/a.txt", [&] { return incoming("chmod/a.txt"); }, true, After::Server},
        // An unchanged synced file that cannot be replaced: the server's version lies beside it.
        {{Op::InstallMove, Op::InstallReadied}, "replace/a.txt",
         [&] {
             synced("replace/a.txt", "as synced", recordTimeAt(0));
             return incoming("replace/a.txt");
         },
         true, After::Untouched},
        // A local edit whose conflict copy can be neither moved nor copied.
        {{Op::Rename, Op::InstallCopy}, "aside/a.txt",
         [&] {
             makeFile(local("aside/a.txt"), "edited here", recordTimeAt(30));
             return incoming("aside/a.txt");
         },
         false, After::Untouched},
        // Same size and time, bytes that cannot be read to compare: a conflict copy.
        {{Op::OpenRead}, "compare/a.txt",
         [&] {
             // Both texts have 14 bytes and the same time, so only reading them could tell them
             // apart. When that fails they must count as different; taking them for equal would
             // lose the server's version.
             makeFile(local("compare/a.txt"), "SERVER VERSION", recordTimeAt(60));
             return incoming("compare/a.txt");
         },
         true, After::Untouched},
        // Nothing can be seen where a synced file stands: the install never replaces it.
        {{Op::EntryInfo}, "unlooked/a.txt",
         [&] {
             synced("unlooked/a.txt", "as synced", recordTimeAt(0));
             return incoming("unlooked/a.txt");
         },
         false, After::Untouched},
        {{Op::MoveToTrash}, "trash/a.txt",
         [&] {
             synced("trash/a.txt", "as synced", recordTimeAt(0));
             return deleted("trash/a.txt", 1);
         },
         true, After::Untouched},
        {{Op::MoveToTrash}, "folderway/a",
         [&] {
             // A folder stands where the file should go and has to be moved to the trash first. As
             // that fails, the file cannot be installed and the answer is false.
             fs::create_directories(local("folderway/a"));
             return incoming("folderway/a");
         },
         false, After::Untouched},
        // A deleted folder whose content cannot be listed is not known to be empty.
        {{Op::ListFolder}, "unlisted/d",
         [&] {
             fs::create_directories(local("unlisted/d"));
             return deleted("unlisted/d", 0);
         },
         true, After::Untouched},
        {{Op::Remove}, "same/a.txt",
         [&] {
             // The local file already equals the server's. What fails is the removal of the cached
             // copy, and that must not turn a finished item into a failed one.
             synced("same/a.txt", server, recordTimeAt(60));
             return incoming("same/a.txt");
         },
         true, After::Untouched},
    };

    for (const Row& row : rows)
    {
        const std::string item = row.item;
        SCOPED_TRACE(item);
        // The first path component: mkparent/sub/a.txt gives mkparent.
        const std::string folder = item.substr(0, item.find('/'));
        // Made before the faults are armed. The filter also ends in a slash, so /mkdir/ matches
        // mkdir/new but not the folder mkdir itself.
        fs::create_directories(local(folder));
        files.clear();
        const FSSyncRecordPtr record = row.arrange();
        const auto before = snapshot(sync);
        // The failure count is not reset by clear, so a difference is needed to see what this row
        // caused.
        const int failuresBefore = files.failures();
        for (Op op : row.fail)
            files.failOn(op, "/" + folder + "/");

        // Readying comes before applying, because a readied file is put in place by a different
        // call. If readying fails, the apply still has to succeed with a plain move, as the
        // ready/a.txt row shows.
        applier->readyInstalls({record});
        const bool goOn = applier->applyRemoteChange(record);
        files.clear();

        // A row whose fault was never reached would pass without testing anything.
        EXPECT_GT(files.failures(), failuresBefore) << "no call failed";
        EXPECT_EQ(goOn, row.goOn);
        // Nothing the user had changed, apart from the item itself when it was applied.
        const auto after = snapshot(sync);
        for (const auto& [path, description] : before)
        {
            // Snapshot keys are paths relative to the sync folder, written with forward slashes,
            // so they can be compared with the row's item directly.
            if (path == item && row.after == After::Server)
                continue;
            const auto now = after.find(path);
            // An assertion and not an expectation, since the next step reads through the iterator.
            ASSERT_NE(now, after.end()) << path << " is gone";
            EXPECT_EQ(now->second, description) << path;
        }
        const std::string at = local(item);
        switch (row.after)
        {
        // Comparing presence is enough here, because the loop above has already compared the
        // content of whatever was there before.
        case After::Untouched: EXPECT_EQ(after.count(item), before.count(item)); break;
        case After::Server: EXPECT_EQ(readFile(at), server); break;
        // symlink_status does not follow links, so a link left behind with no target would still
        // be noticed.
        case After::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(at))); break;
        }
        // Applied means on disk: a record saved as applied never names a file that is not there.
        if (goOn && !record->isDeleted() && record->getType() == 1)
        {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        }
        EXPECT_EQ(temporaryFilesIn(local(folder)), 0);
    }
}
