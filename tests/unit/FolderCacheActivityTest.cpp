/*
 * Runs whole folder scans over a real temporary tree and checks what they leave in the database,
 * the log and their own counters. The fixture prepares a marked sync folder and an open database;
 * each scan is a fresh activity that is started, waited for and then asked for its results.
 * Database, deletion guard, log and fault-injecting file system carry over from one scan to the
 * next. A typical test scans once for a baseline, changes the disk, scans again and compares the
 * new count and the stored records, so the order of its steps matters.
 */
#include "local/FolderCacheActivity.h"
#include "local/IgnoreRules.h"
#include "local/DeletionGuard.h"
#include "local/HeldDeletion.h"
#include "local/FSActivity.h"
#include "local/SyncProblem.h"
#include "local/FSSyncDB.h"
#include "local/SyncFolderMark.h"
#include "local/FSSyncRecord.h"
#include "platform/LinuxPlatform.h"
#include "support/DataSyncStore.h"
#include "support/Timing.h"
#include "support/Util.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace Nobrel::Sync;
using Nobrel::Timing;
using Nobrel::DataSync::DataSyncStore;
using Nobrel::Platform::LinuxPlatform;
using Nobrel::Platform::Platform;
using Nobrel::Test::FaultyFileSystem;
using Nobrel::Test::TempDir;
namespace fs = std::filesystem;

namespace {

/// Keeps the texts logged on the channel it is set on.
class LogCapture : public Poco::Channel
{
public:
    // May be called from the scan's thread while the test reads, so the list is locked here and in
    // each method that touches it.
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(msg.getText());
    }

    // Compares the whole text, so an expected message has to be exact, with its paths and numbers.
    bool has(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return std::find(_lines.begin(), _lines.end(), text) != _lines.end();
    }

    int countStartingWith(const std::string& prefix) const
    {
        // Searching backwards from position 0 can only match at the start of a line, so the prefix
        // is not found further in.
        std::lock_guard<std::mutex> lock(_mutex);
        return static_cast<int>(std::count_if(_lines.begin(), _lines.end(),
                                              [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

struct FileTimes
{
    timespec atime, mtime, ctime;
};

// Reads the times without opening the file, so the measurement does not itself move the access
// time. Nanoseconds are kept, since a touch within the same second would otherwise go unseen.
FileTimes timesOf(const std::string& path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_atim, st.st_mtim, st.st_ctim};
}

bool operator==(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Each test gets its own folder, database, guard and log. Members are destroyed in reverse order,
// so the database handle goes before the temporary folder it lies in.
class FolderCacheActivityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Timing timing;
        // Lets a scan begin at once. The timing is shared by the whole process, so TearDown puts
        // the defaults back.
        timing.scanStartDelayMs = 0;
        Timing::set(timing);
        // The AutoPtr takes over the first reference of the new object, and the logger adds its
        // own when the channel is set.
        _log = new LogCapture;
        Poco::Logger::get("FolderCacheActivity").setChannel(_log);
        Poco::Logger::get("FolderCacheActivity").setLevel(Poco::Message::PRIO_TRACE);
        root = dir.file("sync");
        fs::create_directory(root);
        db = std::make_shared<FSSyncDB>();
        ASSERT_TRUE(db->openDB(dir.file("syncclient.db"), ""));
        // The mark in the folder and the id in the database have to agree, or a scan records
        // nothing at all.
        ASSERT_TRUE(SyncFolderMark::write(root, "folder-1"));
        ASSERT_TRUE(SyncFolderMark::storeId(*db, "folder-1"));
    }

    void TearDown() override
    {
        db->closeDB();
        // Poco keeps loggers by name for the whole process, so without this later messages would
        // still reach the log of a finished test.
        Poco::Logger::get("FolderCacheActivity").setChannel(nullptr);
        Timing::set(Timing());
    }

    /// Runs one whole scan and returns it for its results.
    std::unique_ptr<FolderCacheActivity> scan(const std::string& serverPlatform = "NOBREL_LINUX")
    {
        auto activity = std::make_unique<FolderCacheActivity>(files, root, db, "pc1", "Laptop", serverPlatform, "");
        // Handed over before the start, so the scan works with the limits the test has set up to
        // then.
        activity->setDeletionGuard(guard);
        EXPECT_TRUE(activity->start());
        // No result is read before this returns, so the counters are those of a finished scan.
        activity->wait();
        EXPECT_FALSE(activity->isRunning());
        return activity;
    }

    // The activity is gone once the count is returned; a test that needs more than the count uses
    // scan.
    int scanChanges(const std::string& serverPlatform = "NOBREL_LINUX")
    {
        return scan(serverPlatform)->getChanges();
    }

    /// Writes a file below the sync folder ("/" between components), making its folders.
    std::string put(const std::string& relative, const std::string& content = "x")
    {
        // Returns the absolute path. Called again for an existing file it replaces the content,
        // which is how tests make an edit.
        const std::string path = root + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        Nobrel::Test::writeFile(path, content);
        return path;
    }

    // Takes the record form of the path, with backslashes. Deleted records are returned too, so a
    // result that is not null does not yet mean that the entry is live.
    FSSyncRecordPtr stored(const std::string& relative) { return db->getRecordByPath(relative); }

    /// Relative paths ("\" form) of the stored records that are live / deleted.
    std::set<std::string> storedPaths(bool deleted)
    {
        // A store loaded anew shows what the scans have saved, not what some activity still holds
        // in memory.
        DataSyncStore store;
        EXPECT_TRUE(db->loadDataStore("pc1", store));
        std::set<std::string> out;
        for (const auto& [id, record] : store.getRecords())
        {
            // This name hides the namespace alias fs inside the loop. Records of another kind give
            // null and are skipped.
            FSSyncRecordPtr fs = asFSSyncRecord(record);
            if (fs && fs->isDeleted() == deleted)
                out.insert(fs->getFullPath());
        }
        return out;
    }

    LogCapture& log() { return *_log; }

    /// Runs a statement on a connection of its own, as another program would.
    void sql(const std::string& statement)
    {
        sqlite3* other = nullptr;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(sqlite3_open(dir.file("syncclient.db").c_str(), &other), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(other, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << statement << ": " << (error ? error : "?");
        // The pointer stays null when the statement succeeds, which sqlite3_free accepts.
        sqlite3_free(error);
        sqlite3_close(other);
    }

    // One number per path holds both values, direction in the tens and decision in the units:
    // direction 1 with decision 2 gives 12. Two rows for the same path would count once.
    std::map<std::string, int> heldPaths()
    {
        std::vector<HeldDeletion> held;
        EXPECT_TRUE(db->getHeldDeletions(held));
        std::map<std::string, int> out;
        for (const HeldDeletion& row : held)
            out[row.fullPath] = row.direction * 10 + row.decision;
        return out;
    }

    // A test assigns its own limits here before the scan that should use them.
    DeletionGuard guard;
    /// The scans' file system: the real one unless a test makes calls fail.
    FaultyFileSystem files;
    TempDir dir;
    std::string root;
    std::shared_ptr<FSSyncDB> db;

private:
    Poco::AutoPtr<LogCapture> _log;
};

// ---------------------------------------------------------------------------
// Recording new, changed and vanished entries

TEST_F(FolderCacheActivityTest, NewFileInNewFolderGivesFolderAndFileRecords)
{
    put("docs/a.txt", "hello");

    auto activity = scan();

    // One change for the folder and one for the file; the sync folder itself gets no record.
    EXPECT_EQ(activity->getChanges(), 2);
    EXPECT_TRUE(activity->hasChanges());
    EXPECT_FALSE(activity->isLimitReached());
    FSSyncRecordPtr folder = stored("docs");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->getType(), 0);
    EXPECT_EQ(folder->getSize(), 0);
    EXPECT_EQ(folder->getParent(), "");
    FSSyncRecordPtr file = stored("docs\\a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->getType(), 1);
    EXPECT_EQ(file->getName(), "a.txt");
    EXPECT_EQ(file->getParent(), "docs");
    EXPECT_EQ(file->getSize(), 5);
    EXPECT_EQ(file->getFriendly(), "Laptop");
    // The id comes from the path with forward slashes, although the record is looked up with a
    // backslash.
    EXPECT_EQ(file->getId(), Nobrel::Util::createUUIDFromString("docs/a.txt"));
    std::string statusSet;
    db->getStatusSet(statusSet);
    EXPECT_FALSE(statusSet.empty());
    EXPECT_EQ(activity->getStatusSetText(), statusSet);
    // The walk counts the sync folder as well as docs, so the number of folders is not the number
    // of folder records.
    EXPECT_TRUE(log().has("FCA: Dirs: 2 Changes: 2 items"));

    // Nothing changed: nothing recorded, and the status set stays what is stored.
    auto again = scan();
    EXPECT_EQ(again->getChanges(), 0);
    EXPECT_FALSE(again->hasChanges());
    EXPECT_EQ(again->getStatusSetText(), statusSet);
}

TEST_F(FolderCacheActivityTest, NameRulesDecideWhatIsRecorded)
{
    enum Outcome
    {
        Recorded,
        IgnoredByName, // "FCA: Ignore: "
        Invalid        // passes the names, then hidden: "FCA: Ignoring invalid file: "
    };
    // Case counts: two spellings of thumbs.db are ignored while the one in capitals is recorded.
    // Position counts too, since a tilde inside a name does no harm but one at the start does.
    const struct
    {
        std::string name;
        Outcome outcome;
    } cases[] = {
        {"~$report.docx", IgnoredByName},   {"backup.tmp.txt", IgnoredByName}, {"nobrel.db-journal", IgnoredByName},
        {"Thumbs.db", IgnoredByName},       {"thumbs.db", IgnoredByName},      {"desktop.ini", IgnoredByName},
        {"a:b", IgnoredByName},             {"x|y.txt", IgnoredByName},        {"plan Conflict_3.doc", IgnoredByName},
        {"nul.txt", IgnoredByName},         {"trailing.", IgnoredByName},      {"a~b.txt", Recorded},
        {"Report.TMP", Recorded},           {"THUMBS.DB", Recorded},           {".DS_Store", Invalid},
    };
    for (const auto& c : cases)
        put(c.name);

    scan();

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The rule is asked directly as well as through the scan, so a failure shows whether the
        // rule or its use has changed.
        EXPECT_EQ(IgnoreRules::isIgnoredName(c.name), c.outcome == IgnoredByName);
        // This message carries a backslash before the name and the one for invalid files does not,
        // so the two expected texts are built differently.
        EXPECT_EQ(log().has("FCA: Ignore: \\" + c.name), c.outcome == IgnoredByName);
        EXPECT_EQ(log().has("FCA: Ignoring invalid file: " + c.name), c.outcome == Invalid);
        EXPECT_EQ(static_cast<bool>(stored(c.name)), c.outcome == Recorded);
        // Whatever is recorded can be created by every client of the server.
        if (c.outcome == Recorded)
        {
            EXPECT_TRUE(Nobrel::Util::isAllowedFile(c.name));
        }
    }
}

TEST_F(FolderCacheActivityTest, WalkEntersIgnoredFolderNamesButNotUnrepresentableOnes)
{
    put("~old/inner.txt");
    put("a\\b/inner.txt"); // one folder whose name holds the record separator
    put("a/b/real.txt");
    // Neither this folder nor its content adds to the count below.
    put(".nobrelcache/part.bin");

    EXPECT_EQ(scanChanges(), 5); // ~old, ~old\inner.txt, a, a\b, a\b\real.txt

    FSSyncRecordPtr old = stored("~old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->getType(), 0);
    EXPECT_TRUE(stored("~old\\inner.txt"));
    // The line is logged although the folder is recorded and entered, so for a folder it does not
    // mean that the folder was left out.
    EXPECT_TRUE(log().has("FCA: Ignore: \\~old"));
    // "a\b" as one folder would share its records with the folder b inside a.
    EXPECT_TRUE(log().has("FCA: Ignore: \\a\\b"));
    FSSyncRecordPtr real = stored("a\\b\\real.txt");
    ASSERT_TRUE(real);
    EXPECT_EQ(real->getParent(), "a\\b");
    EXPECT_FALSE(stored("a\\b\\inner.txt"));
    EXPECT_FALSE(stored(".nobrelcache\\part.bin"));

    // The next scan must not take the odd folder's listing for a's b.
    EXPECT_EQ(scanChanges(), 0);
    // If the wrong listing were used, real.txt would seem to be missing from it and be recorded as
    // deleted.
    EXPECT_EQ(storedPaths(true), std::set<std::string>{});
}

TEST_F(FolderCacheActivityTest, VanishedFolderDeletesItsWholeSubtreeOnly)
{
    put("docs/a.txt");
    put("docs/sub/b.txt");
    // This folder and mydocs share the letters of docs at the start and at the end, so finding the
    // subtree by a plain prefix or substring would delete them too.
    put("docs2/c.txt");
    put("mydocs/d.txt");
    put("loose.txt");
    // Four folders and five files.
    ASSERT_EQ(scanChanges(), 9);

    fs::remove_all(root + "/docs");
    fs::remove(root + "/loose.txt");
    EXPECT_EQ(scanChanges(), 5);

    EXPECT_EQ(storedPaths(true),
              (std::set<std::string>{"docs", "docs\\a.txt", "docs\\sub", "docs\\sub\\b.txt", "loose.txt"}));
    EXPECT_EQ(storedPaths(false), (std::set<std::string>{"docs2", "docs2\\c.txt", "mydocs", "mydocs\\d.txt"}));

    // Deleted once: the next scan has nothing to add.
    EXPECT_EQ(scanChanges(), 0);

    // The folder comes back: its tombstone turns live again, a file inside is new.
    put("docs/a.txt");
    // Only docs and a.txt turn live. The folder sub was not made again, so its tombstone stays, as
    // the last check shows.
    EXPECT_EQ(scanChanges(), 2);
    FSSyncRecordPtr folder = stored("docs");
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->isDeleted());
    EXPECT_EQ(folder->getType(), 0);
    EXPECT_FALSE(stored("docs\\a.txt")->isDeleted());
    EXPECT_TRUE(stored("docs\\sub")->isDeleted());
}

TEST_F(FolderCacheActivityTest, EntryThatChangedKindIsRecordedAsItsNewKind)
{
    put("x/y.txt");
    put("z", "file");
    ASSERT_EQ(scanChanges(), 3);

    fs::remove_all(root + "/x");
    put("x", "now a file");
    // The file has to go first, since a folder of the same name cannot be made beside it.
    fs::remove(root + "/z");
    put("z/inside.txt");
    scan();

    FSSyncRecordPtr x = stored("x");
    // The id depends on the path alone, so x keeps its one record through the change of kind. The
    // size of 10 is the length of "now a file".
    ASSERT_TRUE(x);
    EXPECT_FALSE(x->isDeleted());
    EXPECT_EQ(x->getType(), 1);
    EXPECT_EQ(x->getSize(), 10);
    // A file has no children, so the old child is deleted although an entry named x still exists.
    EXPECT_TRUE(stored("x\\y.txt")->isDeleted());
    FSSyncRecordPtr z = stored("z");
    ASSERT_TRUE(z);
    EXPECT_FALSE(z->isDeleted());
    EXPECT_EQ(z->getType(), 0);
    EXPECT_TRUE(stored("z\\inside.txt"));
}

TEST_F(FolderCacheActivityTest, ChangeTestUsesSizeAndOneSecondOfTime)
{
    const std::string path = put("a.txt", "12345");
    ASSERT_EQ(scanChanges(), 1);
    const std::int64_t recorded = stored("a.txt")->getModified();
    Platform& platform = Platform::instance();

    // 999999 microseconds are 9'999'990 record units, just inside the tolerance. One microsecond
    // more makes 10'000'000 and counts as a change.
    ASSERT_TRUE(platform.setModifiedTime(path, toUnixMicros(recorded) + 999999));
    EXPECT_EQ(scanChanges(), 0);
    EXPECT_EQ(log().countStartingWith("FCA: Size: "), 0);

    ASSERT_TRUE(platform.setModifiedTime(path, toUnixMicros(recorded) + 1000000));
    EXPECT_EQ(scanChanges(), 1);
    // The record takes over the new time in full, so the next comparison starts from there.
    EXPECT_EQ(stored("a.txt")->getModified(), recorded + FSSyncRecord::ONE_SECOND);
    EXPECT_TRUE(log().has("FCA: Size: 5 | 5 Date: " + std::to_string(recorded) + " | " +
                          std::to_string(recorded + FSSyncRecord::ONE_SECOND)));

    // Same time, other size.
    std::int64_t micros = 0;
    // Writing moves the time, so it is read before and put back afterwards; then only the size
    // differs, 6 against 5.
    ASSERT_TRUE(platform.getModifiedTime(path, micros));
    Nobrel::Test::writeFile(path, "123456");
    ASSERT_TRUE(platform.setModifiedTime(path, micros));
    EXPECT_EQ(scanChanges(), 1);
    EXPECT_EQ(stored("a.txt")->getSize(), 6);
}

TEST_F(FolderCacheActivityTest, ConflictCopyKeepsItsFileAsRecorded)
{
    put("report.doc", "v1");
    put("report2.doc", "v1");
    ASSERT_EQ(scanChanges(), 2);

    // The copy belongs to report.doc only. The name report2.doc starts the same way and must still
    // be recorded, which is the single change counted below.
    put("report(Conflict_1).doc", "theirs");
    put("report.doc", "mine, longer");
    put("report2.doc", "changed too");
    EXPECT_EQ(scanChanges(), 1);

    // Still the length of "v1": while its conflict copy lies beside it, the edited file keeps the
    // old record.
    EXPECT_EQ(stored("report.doc")->getSize(), 2);
    EXPECT_EQ(stored("report2.doc")->getSize(), 11);
    EXPECT_FALSE(stored("report(Conflict_1).doc"));

    // No scan is started and none of these files exist, so the answer comes from the path and the
    // list of names alone.
    FolderCacheActivity activity(root, db, "pc1", "Laptop", "", "");
    EXPECT_TRUE(activity.checkForConflict(root + "/report.final.doc", {"a.txt", "report.final(Conflict_pc_1).doc"}));
    // Only the last extension is cut off, so the stem is "report.final" and a copy of plain
    // "report" does not belong to it.
    EXPECT_FALSE(activity.checkForConflict(root + "/report.final.doc", {"report(Conflict_pc_1).doc"}));
}

// ---------------------------------------------------------------------------
// Limits

TEST_F(FolderCacheActivityTest, PathLengthLimitDependsOnServerPlatform)
{
    const std::string fits(149, 'p');  // with the root's separator: 150 bytes
    const std::string tooLong(150, 'q');
    put(fits);
    put(tooLong);

    // The first name reaches the limit of 150 exactly and passes; the second comes to 151 and is
    // left out.
    EXPECT_EQ(scanChanges("NOBREL_WIN32"), 1);
    EXPECT_TRUE(stored(fits));
    EXPECT_FALSE(stored(tooLong));
    EXPECT_TRUE(log().has("FCA: Ignore Path Too Long for Server: " + tooLong));

    // Under the higher limit the file left out before is picked up, while the one already recorded
    // adds nothing.
    EXPECT_EQ(scanChanges("NOBREL_DARWIN"), 1);
    EXPECT_TRUE(stored(tooLong));

    EXPECT_EQ(FolderCacheActivity::pathLengthLimit("NOBREL_WIN32"), 150u);
    EXPECT_EQ(FolderCacheActivity::pathLengthLimit("NOBREL_DARWIN"), 900u);
    EXPECT_EQ(FolderCacheActivity::pathLengthLimit(""), 3500u);
}

TEST_F(FolderCacheActivityTest, FilesOf2000MiBOrMoreAreNotSynchronised)
{
    // Sparse files: the scan reads only their size. One scan each, since the one
    // that is recorded reaches the per-scan limit.
    Nobrel::Test::writeFile(root + "/huge.bin", "");
    // 2000 × 1024 × 1024 is 2097152000, the first size that is refused. The second file is one
    // byte smaller and is recorded.
    fs::resize_file(root + "/huge.bin", 2097152000);
    EXPECT_EQ(scanChanges(), 0);
    EXPECT_TRUE(log().has("FCA: Ignoring invalid file: huge.bin"));

    Nobrel::Test::writeFile(root + "/almost.bin", "");
    fs::resize_file(root + "/almost.bin", 2097151999);
    EXPECT_EQ(scanChanges(), 1);
    FSSyncRecordPtr almost = stored("almost.bin");
    ASSERT_TRUE(almost);
    EXPECT_EQ(almost->getSize(), 2097151999);
    EXPECT_FALSE(stored("huge.bin"));
}

TEST_F(FolderCacheActivityTest, WhatTheServerCannotHoldIsToldOnceAndForgottenWhenMended)
{
    const std::string longName(160, 'l');
    struct Case
    {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a:b.txt", "its name cannot be held on other computers"},
        {"trailing.", "its name cannot be held on other computers"},
        {"CON.txt", "its name cannot be held on other computers"},
        {"huge.bin", "it is 2000 MiB or larger"},
        {longName, "its path is too long for the server"},
    };
    for (const Case& c : cases)
        put(c.path);
    // put has written a single byte; only the stretched size makes this file a problem.
    fs::resize_file(root + "/huge.bin", 2097152000);
    // Left out on purpose: no problem of the user's.
    put("~$draft.docx");
    put(".hidden");
    put("x(Conflict_PC_2020-01-01-00-00-00).txt");

    // The limit of 150 for this platform is what makes the name of 160 letters too long.
    auto activity = scan("NOBREL_WIN32");
    EXPECT_EQ(activity->getNewNameProblems(), static_cast<int>(cases.size()));
    std::vector<SyncProblem> problems;
    ASSERT_TRUE(db->getProblems(problems, SyncProblem::Name));
    ASSERT_EQ(problems.size(), cases.size());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const auto found = std::find_if(problems.begin(), problems.end(),
                                        [&](const SyncProblem& p) { return p.fullPath == c.path; });
        ASSERT_NE(found, problems.end());
        // Only the start of the reason is compared, since more text may follow it.
        EXPECT_EQ(found->reason.rfind(c.reason, 0), 0u) << found->reason;
    }
    std::vector<FSActivityPtr> entries;
    ASSERT_TRUE(db->getActivities(entries));
    // Each problem gives one activity entry, and the three files left out on purpose give none.
    EXPECT_EQ(entries.size(), cases.size());

    // The next scan tells nothing new; a renamed file is forgotten and synced.
    EXPECT_EQ(scan("NOBREL_WIN32")->getNewNameProblems(), 0);
    fs::rename(root + "/a:b.txt", root + "/a-b.txt");
    EXPECT_EQ(scan("NOBREL_WIN32")->getNewNameProblems(), 0);
    problems.clear();
    ASSERT_TRUE(db->getProblems(problems, SyncProblem::Name));
    // The problem goes as soon as a scan no longer finds the old name.
    EXPECT_EQ(problems.size(), cases.size() - 1);
    EXPECT_TRUE(stored("a-b.txt"));
    entries.clear();
    ASSERT_TRUE(db->getActivities(entries));
    // Activity entries are a history: all five stay although one problem has been solved, and the
    // repeated scans have added none.
    EXPECT_EQ(entries.size(), cases.size());
}

TEST_F(FolderCacheActivityTest, PerScanFileLimitLeavesTheRestToTheNextScan)
{
    for (int i = 0; i < 1500; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "f%04d.dat", i);
        // One byte each, so the total size stays tiny and only the number of files can end the
        // first scan.
        put(name, "1");
    }
    put("sub/later.txt");

    auto first = scan();
    // The file that goes past 1000 is still recorded, and the scan stops after it. The rest is not
    // lost but waits for the next scan.
    EXPECT_EQ(first->getChanges(), 1001);
    EXPECT_TRUE(first->isLimitReached());
    EXPECT_TRUE(log().has("FCA: Limiting Size: 1001 Files: 1001"));
    EXPECT_EQ(storedPaths(false).size(), 1001u);

    auto second = scan();
    EXPECT_FALSE(second->isLimitReached());
    // The 499 files left over from 1500, then the folder sub and the file in it; with the first
    // 1001 that makes 1502 records.
    EXPECT_EQ(second->getChanges(), 499 + 2);
    EXPECT_EQ(storedPaths(false).size(), 1502u);
    EXPECT_EQ(storedPaths(true).size(), 0u);
}

TEST_F(FolderCacheActivityTest, PerScanByteLimitKeepsTheFileThatCrossedIt)
{
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
    {
        Nobrel::Test::writeFile(root + "/" + name, "");
        // Stretched without writing data, so three files of 60 MiB cost almost no disk space where
        // sparse files are supported.
        fs::resize_file(root + "/" + name, 60LL * 1024 * 1024);
    }

    auto first = scan();
    EXPECT_TRUE(first->isLimitReached());
    // Which two files come first depends on the order of the listing, so here only their number is
    // checked and the names after the second scan.
    EXPECT_EQ(first->getChanges(), 2);
    // Twice 60 MiB is 125829120 bytes. One file alone stays below the limit, the second crosses it
    // and is recorded all the same.
    EXPECT_TRUE(log().has("FCA: Limiting Size: 125829120 Files: 2"));

    EXPECT_EQ(scanChanges(), 1);
    EXPECT_EQ(storedPaths(false), (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));
}

// ---------------------------------------------------------------------------
// Platform tests: locks, permissions, links

TEST_F(FolderCacheActivityTest, WriteLockedFileIsSkippedWithoutBeingTouched)
{
    const std::string locked = put("data.bin", "payload");
    const std::string document = put("notes.txt", "text");
    std::vector<int> fds;
    for (const std::string& path : {locked, document})
    {
        // A write lock can only be set through a descriptor that is open for writing.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Start and length of zero cover the whole file, however long it grows. The process id has
        // to be zero too for this kind of lock.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // This lock belongs to the open file and not to the process. The scan runs in the same
        // process, and an ordinary fcntl lock would not stand in its way there.
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
        fds.push_back(fd);
    }
    // Read after locking and right before the scan, so a difference can only come from the scan.
    const FileTimes before = timesOf(locked);

    EXPECT_EQ(scanChanges(), 1);
    EXPECT_TRUE(log().has("FCA: Ignore file holding exclusive write lock: data.bin"));
    EXPECT_FALSE(stored("data.bin"));
    EXPECT_TRUE(stored("notes.txt")); // documents are held open while edited: no probe
    const FileTimes after = timesOf(locked);
    EXPECT_TRUE(before.atime == after.atime);
    EXPECT_TRUE(before.mtime == after.mtime);
    // The change time also moves when the mode is set, so this shows that the permissions were
    // left alone as well.
    EXPECT_TRUE(before.ctime == after.ctime);

    // Closing the descriptor releases its lock, and the next scan then records the file it had
    // skipped.
    for (int fd : fds)
        ::close(fd);
    EXPECT_EQ(scanChanges(), 1);
    EXPECT_TRUE(stored("data.bin"));
}

TEST_F(FolderCacheActivityTest, ReadOnlyFileEndsTheScanWritable)
{
    const std::string path = put("locked-down.bin");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

    EXPECT_EQ(scanChanges(), 1);

    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner's write bit is asked for; the other bits are left open.
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_TRUE(stored("locked-down.bin"));

    // A recorded file that has not changed is made writable again all the same.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(scanChanges(), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

TEST_F(FolderCacheActivityTest, LinksAndSpecialFilesAreNeverFollowedOrTouched)
{
    const std::string outside = dir.file("outside");
    fs::create_directory(outside);
    Nobrel::Test::writeFile(outside + "/secret.bin", "s");
    // A scan makes read-only files writable, so if it followed the link, the mode of this file
    // would give it away at the end.
    ASSERT_EQ(::chmod((outside + "/secret.bin").c_str(), 0444), 0);
    fs::create_directory_symlink(outside, root + "/linkdir");
    fs::create_symlink(outside + "/secret.bin", root + "/linkfile.bin");
    fs::create_symlink(outside + "/missing", root + "/dangling");
    // A plain open for reading would wait for a writer that never comes, so a scan that opened the
    // pipe would hang here.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
    put("plain.txt");

    EXPECT_EQ(scanChanges(), 1);

    // This covers the dangling link too, which has no log line of its own in the check below.
    EXPECT_EQ(storedPaths(false), std::set<std::string>{"plain.txt"});
    for (const char* name : {"linkdir", "linkfile.bin", "pipe"})
        EXPECT_TRUE(log().has(std::string("FCA: Ignoring invalid file: ") + name)) << name;
    struct stat st = {};
    ASSERT_EQ(::stat((outside + "/secret.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(FolderCacheActivityTest, FileVanishingDuringTheScanIsDeletedOnceByTheNext)
{
    const std::string victim = put("gone.bin", "old");
    put("kept.bin");
    ASSERT_EQ(scanChanges(), 2);
    // The edit gives the scan something to record; without it the zero changes expected below
    // would prove little.
    put("gone.bin", "changed");

    // The file vanishes between the listing and the reading of its size: right
    // when the scan probes it for a write lock.
    files.beforeCall(FaultyFileSystem::Op::IsWriteLocked, victim,
                     [](const std::string& path) { ::unlink(path.c_str()); });
    // Neither the edit nor a deletion is recorded: the file was in the listing, so it does not
    // count as vanished yet.
    const int changes = scanChanges();
    files.clear();

    EXPECT_EQ(changes, 0);
    FSSyncRecordPtr gone = stored("gone.bin");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->isDeleted());
    // Still the length of "old", so the record has not been half updated.
    EXPECT_EQ(gone->getSize(), 3);

    EXPECT_EQ(scanChanges(), 1);
    EXPECT_TRUE(stored("gone.bin")->isDeleted());
    EXPECT_EQ(scanChanges(), 0);
}

/// Runs the rest of a scope under an unprivileged effective user (for every
/// thread of the process), so that permission bits apply as they do for users.
class UnprivilegedScope
{
public:
    // The group changes first, since a process that has given up root's user id may no longer
    // switch its group. If either call fails, the scope counts as inactive.
    explicit UnprivilegedScope(uid_t uid) : _active(::setegid(uid) == 0 && ::seteuid(uid) == 0) {}
    ~UnprivilegedScope()
    {
        if (_active)
        {
            // The user id comes back first, because setting the group to 0 needs root's rights
            // again.
            EXPECT_EQ(::seteuid(0), 0);
            EXPECT_EQ(::setegid(0), 0);
        }
    }
    bool active() const { return _active; }

private:
    bool _active;
};

TEST_F(FolderCacheActivityTest, FolderThatCannotBeListedKeepsItsRecords)
{
    put("docs/a.txt");
    put("docs/sub/b.txt");
    put("keep.txt");
    ASSERT_EQ(scanChanges(), 5);

    const std::string docs = root + "/docs";
    put("new.txt");
    // With no permission bits the folder can be neither listed nor entered, while its parent still
    // shows it.
    ASSERT_EQ(::chmod(docs.c_str(), 0), 0);

    int changes = -1;
    if (::geteuid() == 0)
    {
        // Root lists any folder; the scan has to run as a user for the bits to count.
        const uid_t nobody = 65534;
        // The unprivileged user has to own the tree, or the scan could not work in it. Links
        // themselves change owner, not their targets.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
        // The iterator does not return the folder it starts from, so that one is done separately.
        ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
        // Ends with this block, so the mode is restored below with root's rights again.
        UnprivilegedScope user(nobody);
        if (!user.active())
            GTEST_SKIP() << "cannot switch to an unprivileged user, and root can list a folder of mode 000";
        changes = scanChanges();
    }
    else
    {
        changes = scanChanges();
    }
    ::chmod(docs.c_str(), 0755);

    EXPECT_TRUE(log().has("Error listing children for Path : " + docs));
    // What could be seen is recorded; nothing below the unreadable folder is deleted.
    EXPECT_EQ(changes, 1);
    // The file beside the unreadable folder is the one change, which shows that the scan did go
    // on.
    EXPECT_TRUE(stored("new.txt"));
    EXPECT_EQ(storedPaths(true), std::set<std::string>{});
    EXPECT_EQ(storedPaths(false), (std::set<std::string>{"docs", "docs\\a.txt", "docs\\sub", "docs\\sub\\b.txt",
                                                        "keep.txt", "new.txt"}));
}

TEST_F(FolderCacheActivityTest, MissingSyncFolderDeletesNothing)
{
    put("docs/a.txt");
    put("b.txt");
    ASSERT_EQ(scanChanges(), 3);

    // An unmounted disk looks like this.
    fs::rename(root, dir.file("elsewhere"));
    // Taken as an empty folder, the missing root would turn all three records into deletions. The
    // database lies beside the sync folder, not in it, so the move leaves it in reach.
    EXPECT_EQ(scanChanges(), 0);
    EXPECT_TRUE(log().has("FCA: the sync folder is not the prepared one; nothing is recorded: " + root));
    EXPECT_EQ(storedPaths(true), std::set<std::string>{});
}

TEST_F(FolderCacheActivityTest, RootThatIsNotThePreparedFolderRecordsNothing)
{
    put("docs/a.txt");
    put("b.txt");
    ASSERT_EQ(scanChanges(), 3);
    // Each case is compared with this set, so a record lost or added by an earlier case would show
    // as well.
    const std::set<std::string> live = storedPaths(false);

    const std::string away = dir.file("away");
    struct Case
    {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"an empty mount point", [&] { fs::rename(root, away); fs::create_directory(root); }},
        {"the mark removed", [&] { fs::remove(root + "/.nobrelsync"); }},
        {"another set-up's mark", [&] { SyncFolderMark::write(root, "folder-2"); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(scanChanges(), 0);
        EXPECT_EQ(storedPaths(true), std::set<std::string>{});
        EXPECT_EQ(storedPaths(false), live);
        // Back as it was.
        if (fs::exists(away))
        {
            // Only the first case moves the real folder away; the empty one in its place has to go
            // before the name is free again.
            fs::remove_all(root);
            fs::rename(away, root);
        }
        // Mends the two cases that removed or replaced the mark. In the first it writes what is
        // already there.
        ASSERT_TRUE(SyncFolderMark::write(root, "folder-1"));
        // No change here shows that records and files still agree before the next case begins.
        ASSERT_EQ(scanChanges(), 0);
    }
}

TEST_F(FolderCacheActivityTest, FolderThatCannotBeListedDoesNotEndTheWalk)
{
    // The walk takes the last listed folder first: "zz" before "aa".
    put("aa/deep/old.txt");
    put("zz/inner/z.txt");
    // Four folders and two files.
    ASSERT_EQ(scanChanges(), 6);
    put("aa/deep/new.txt");
    fs::remove(root + "/aa/deep/old.txt");
    // This file is really gone, but the scan cannot know it without a listing of zz, so its record
    // has to stay live.
    fs::remove(root + "/zz/inner/z.txt");

    // Listings in name order (the walk's order then follows); "zz" cannot be
    // listed, as a folder without read permission.
    files.sortListings(true);
    // The rule matches part of a path, so it would cover the folders below zz too.
    files.failOn(FaultyFileSystem::Op::ListFolder, root + "/zz");
    const int changes = scanChanges();
    files.clear();

    // Past the folder that could not be read, the walk went on...
    EXPECT_EQ(changes, 2);
    // One of the two changes; the deletion of old.txt is the other.
    EXPECT_TRUE(stored("aa\\deep\\new.txt"));
    EXPECT_EQ(storedPaths(true), std::set<std::string>{"aa\\deep\\old.txt"});
    // ...and what lies below that folder keeps its records.
    EXPECT_FALSE(stored("zz\\inner\\z.txt")->isDeleted());
}

TEST(DeletionGuardTest, HoldsManyFilesThatAreAFairShare)
{
    // Both limits have to be reached together: 49 of 60 is over 80 percent, yet too few files.
    // Both are inclusive, since 50 of 200 is held while 50 of 201, about 24.9 percent, is not.
    const struct
    {
        int count, percent;
        std::int64_t files, synced;
        bool held;
    } cases[] = {
        {50, 25, 49, 60, false},   // fewer than the count
        {50, 25, 50, 200, true},   // exactly the count and exactly a quarter
        {50, 25, 50, 201, false},  // under a quarter of a big tree
        {50, 25, 1000, 1000, true},
        {0, 25, 1000, 1000, false}, // switched off
        {10, 0, 10, 100000, true}, // any share
        {10, 100, 9, 9, false},
    };
    for (const auto& c : cases)
    {
        DeletionGuard guard{c.count, c.percent};
        EXPECT_EQ(guard.holds(c.files, c.synced), c.held) << c.count << " " << c.percent << " " << c.files << "/"
                                                          << c.synced;
    }
}

TEST_F(FolderCacheActivityTest, AMassOfDeletionsIsHeldUntilTheUserAnswers)
{
    // Held from five files on, if they are at least a quarter of those synchronised.
    guard = DeletionGuard{5, 25};
    for (int i = 0; i < 20; ++i)
        put("docs/f" + std::to_string(i) + ".txt");
    ASSERT_EQ(scanChanges(), 21);

    // A few are an ordinary clean-up.
    for (int i = 0; i < 4; ++i)
        fs::remove(root + "/docs/f" + std::to_string(i) + ".txt");
    // Four of twenty stays below both limits, so these are recorded at once and leave sixteen live
    // files.
    EXPECT_EQ(scanChanges(), 4);
    EXPECT_TRUE(heldPaths().empty());

    // Six of the sixteen left: held, nothing recorded, the user told once.
    const auto f4Time = fs::last_write_time(root + "/docs/f4.txt");
    // Six of sixteen is 37.5 percent and more than five files, so both limits are reached.
    for (int i = 4; i < 10; ++i)
        fs::remove(root + "/docs/f" + std::to_string(i) + ".txt");
    auto held = scan();
    EXPECT_EQ(held->getChanges(), 0);
    EXPECT_EQ(held->getNewlyHeld(), 6);
    EXPECT_EQ(heldPaths().size(), 6u);
    // The record stays live while its deletion is held, so the store has no deletion to pass on.
    EXPECT_FALSE(stored("docs\\f4.txt")->isDeleted());

    // While the user has not answered, one more joins the batch, without a new notice;
    // a new file is recorded as usual.
    fs::remove(root + "/docs/f10.txt");
    put("docs/new.txt");
    // One missing file alone would stay below the limit of five; it is held because it joins the
    // batch that is still open.
    held = scan();
    EXPECT_EQ(held->getChanges(), 1);
    EXPECT_EQ(held->getNewlyHeld(), 0);
    EXPECT_EQ(heldPaths().size(), 7u);

    // A held file that comes back as it was is no longer held (its time kept:
    // on a slow machine a new second would make it an edit).
    put("docs/f4.txt");
    fs::last_write_time(root + "/docs/f4.txt", f4Time);
    // Size and time are those of the record again, so nothing is recorded and only the held entry
    // goes.
    EXPECT_EQ(scanChanges(), 0);
    EXPECT_EQ(heldPaths().size(), 6u);
    EXPECT_FALSE(heldPaths().count("docs\\f4.txt"));

    // A restore is the worker's: the scan leaves those alone.
    ASSERT_TRUE(db->decideHeldDeletions(HeldDeletion::Restore));
    // The files are still missing on disk, yet they are neither recorded as deleted nor taken out
    // of the held list.
    EXPECT_EQ(scanChanges(), 0);
    EXPECT_EQ(heldPaths().size(), 6u);

    // Confirmed: recorded as deletions, and forgotten.
    ASSERT_TRUE(db->decideHeldDeletions(HeldDeletion::Confirm));
    // These are f5 to f10. The guard does not hold them a second time, although there are enough
    // of them to reach its limits.
    EXPECT_EQ(scanChanges(), 6);
    EXPECT_TRUE(heldPaths().empty());
    EXPECT_TRUE(stored("docs\\f5.txt")->isDeleted());
    EXPECT_FALSE(stored("docs\\f4.txt")->isDeleted());
}

TEST_F(FolderCacheActivityTest, AFolderOfManyFilesCountsItsFiles)
{
    guard = DeletionGuard{5, 25};
    for (int i = 0; i < 6; ++i)
        put("big/sub/f" + std::to_string(i) + ".txt");
    put("keep.txt");
    // Two folders below the root and seven files.
    ASSERT_EQ(scanChanges(), 9);
    fs::remove_all(root + "/big");
    auto held = scan();
    EXPECT_EQ(held->getChanges(), 0);
    // The limits are measured in files: six of seven are gone, and the two folders are not part of
    // the number told to the user.
    EXPECT_EQ(held->getNewlyHeld(), 6);
    // The folders go with their files: eight held, the files counted.
    EXPECT_EQ(heldPaths().size(), 8u);
    // The folders wait as well, so no parent is recorded as deleted while its files are still
    // undecided.
    EXPECT_EQ(storedPaths(true), std::set<std::string>{});
}

TEST_F(FolderCacheActivityTest, AFileDeletedElsewhereAndHeldHereIsNotSentBack)
{
    put("kept.txt", "still here");
    ASSERT_EQ(scanChanges(), 1);
    // The server's deletion is in the store; the file stays while the user decides.
    DataSyncStore store;
    ASSERT_TRUE(db->loadDataStore("pc1", store));
    // The path lookup serves only for the id. The record to delete comes from the store that is
    // saved afterwards.
    FSSyncRecordPtr record = asFSSyncRecord(store.getRecord(stored("kept.txt")->getId()));
    store.deleteRecord(record);
    int count = 0;
    ASSERT_TRUE(db->saveDataStore(store, count));
    HeldDeletion row;
    // The id ties the held entry to its record, and it is also what releases the entry later.
    row.id = record->getId();
    row.fullPath = "kept.txt";
    row.direction = HeldDeletion::FromServer;
    ASSERT_TRUE(db->holdDeletions({row}));

    // A file on disk whose record is deleted would otherwise count as come back and turn live, as
    // in the test of the vanished folder. The held entry prevents that.
    EXPECT_EQ(scanChanges(), 0);
    EXPECT_TRUE(stored("kept.txt")->isDeleted());
    EXPECT_EQ(heldPaths().size(), 1u);

    // Restored (forgotten by the worker): the next scan sends it back.
    ASSERT_TRUE(db->releaseHeldDeletions({row.id}));
    // With the entry gone the file counts as come back, so its record turns live.
    EXPECT_EQ(scanChanges(), 1);
    EXPECT_FALSE(stored("kept.txt")->isDeleted());

    // Held again, then gone here too: settled, forgotten.
    store = DataSyncStore();
    // Loaded anew, because the scan has just saved the record as live while the old store still
    // had it deleted.
    ASSERT_TRUE(db->loadDataStore("pc1", store));
    store.deleteRecord(store.getRecord(row.id));
    ASSERT_TRUE(db->saveDataStore(store, count));
    ASSERT_TRUE(db->holdDeletions({row}));
    fs::remove(root + "/kept.txt");
    // The record is already a deletion and the file is gone too, so there is nothing to record and
    // nothing left to ask; only the held entry is dropped.
    EXPECT_EQ(scanChanges(), 0);
    EXPECT_TRUE(heldPaths().empty());
}

// ---------------------------------------------------------------------------
// Stopping and failures

TEST_F(FolderCacheActivityTest, StopDuringStartDelayRecordsNothing)
{
    Timing timing;
    // A full minute, so that a stop which waited for the delay would show plainly. It replaces the
    // zero set by the fixture.
    timing.scanStartDelayMs = 60000;
    Timing::set(timing);
    put("docs/a.txt");

    // Built by hand, since the scan helper waits for the end and leaves no moment to stop it.
    FolderCacheActivity activity(root, db, "pc1", "Laptop", "", "");
    ASSERT_TRUE(activity.start());
    activity.stop(); // returns once the scan has ended, well before the delay

    EXPECT_FALSE(activity.isRunning());
    EXPECT_EQ(activity.getChanges(), 0);
    EXPECT_FALSE(activity.hasChanges());
    EXPECT_TRUE(storedPaths(false).empty());
    // The summary is written after a stop as well. The one folder is the root; docs has not been
    // reached.
    EXPECT_TRUE(log().has("FCA: Dirs: 1 Changes: 0 items"));
}

TEST_F(FolderCacheActivityTest, StoreThatCannotBeLoadedIsNeverSavedBack)
{
    put("a.txt");
    ASSERT_EQ(scanChanges(), 1);
    // Kept so that the end of the test can show that the failed scan left it unchanged.
    std::string statusSet;
    db->getStatusSet(statusSet);
    put("b.txt");
    // Another connection hides the records: loading the store fails half-way.
    sql("ALTER TABLE OBJECT RENAME TO HIDDEN;");
    // Drops the summary of the first scan, so the count below concerns the failing one only.
    log().clear();

    // The last argument is the status set text the activity starts with. It comes back unchanged
    // when the store cannot be loaded.
    auto activity = std::make_unique<FolderCacheActivity>(root, db, "pc1", "Laptop", "", "given");
    ASSERT_TRUE(activity->start());
    activity->wait();
    EXPECT_EQ(activity->getChanges(), 0);
    EXPECT_EQ(activity->getStatusSetText(), "given");
    // No summary either: the scan ends before the point where it would report its result.
    EXPECT_EQ(log().countStartingWith("FCA: Dirs: "), 0);

    // The table needs its name back before the records can be read through the fixture's
    // connection.
    sql("ALTER TABLE HIDDEN RENAME TO OBJECT;");
    // The new file is missing here and the old record is intact, so nothing was written over the
    // store that could not be read.
    EXPECT_EQ(storedPaths(false), std::set<std::string>{"a.txt"});
    std::string after;
    db->getStatusSet(after);
    EXPECT_EQ(after, statusSet);
    // The file the failed scan had to leave out is picked up as usual.
    EXPECT_EQ(scanChanges(), 1);
}

} // namespace

// The fixture is in the unnamed namespace above, which stays visible down here within the same
// source file.
TEST_F(FolderCacheActivityTest, UnfinishedInstallFilesAreRemovedAndNeverRecorded)
{
    put("docs/.~nobrel-ab12cd34.tmp", "half a download");
    // Begins like the unfinished download but does not end in .tmp, so the common prefix must not
    // be enough to delete a file.
    put("docs/.~nobrel-notes.txt", "a user's own file");

    scan();

    EXPECT_FALSE(std::filesystem::exists(root + "/docs/.~nobrel-ab12cd34.tmp"));
    // The scan removes files from the user's own folder here, so this check guards against a rule
    // that matches too much.
    EXPECT_TRUE(std::filesystem::exists(root + "/docs/.~nobrel-notes.txt"));
    EXPECT_FALSE(stored("docs\\.~nobrel-ab12cd34.tmp"));
}
