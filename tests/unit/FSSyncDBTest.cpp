/*
 * Tests the SQLite database behind the sync client on real files in a temporary folder: file
 * records, the status set, settings, the activity list, items set aside and held deletions. A
 * typical test loads a store, adds, updates or deletes records in it, saves it, and compares what
 * the database class returns with what plain SQL shows. The SQL runs on the class's own
 * connection, which is also where faults are injected, through temporary triggers and a commit
 * hook. The captured log shows which failure path was taken. The fixture opens a new database
 * before each test and closes it afterwards.
 */
#include "local/FSSyncDB.h"
#include "support/DataSyncStore.h"
#include "support/Exception.h"
#include "support/Util.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace Nobrel::Sync;
using Nobrel::DataSync::DataSyncStore;
using Nobrel::Test::TempDir;

namespace {

/// Keeps every line logged on the channel it is set on.
class LogCapture : public Poco::Channel
{
public:
    // Several threads log at once in the concurrency test, so the list is changed only under the
    // mutex.
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.emplace_back(msg.getPriority(), msg.getText());
    }

    // Matches priority and full text exactly; use count() for messages whose ending varies.
    bool has(Poco::Message::Priority priority, const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return std::find(_lines.begin(), _lines.end(), std::make_pair(priority, text)) != _lines.end();
    }

    /// Lines at that priority that begin with prefix.
    int count(Poco::Message::Priority priority, const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // rfind with position 0 can match only at the start of the line, so this is a test for a
        // prefix and not a search.
        return static_cast<int>(std::count_if(_lines.begin(), _lines.end(), [&](const auto& line) {
            return line.first == priority && line.second.rfind(prefix, 0) == 0;
        }));
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<Poco::Message::Priority, std::string>> _lines;
};

/// Gives the tests the connection, to look at the file and to inject faults on the
/// same connection (temporary triggers, commit hooks).
class TestDB : public FSSyncDB
{
public:
    using Nobrel::Misc::SqliteDB::getHandle;
};

// Reports a failing statement without ending the test, so callers go on to their own checks.
void exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
        ADD_FAILURE() << sql << ": " << (error ? error : "?");
    // SQLite allocates the message, so it is released with sqlite3_free, which accepts the null
    // left by a successful call.
    sqlite3_free(error);
}

/// The first column of the first row as text ("<none>" without a row).
std::string queryText(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return "<error>";
    }
    std::string result = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW)
    {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // Copied before the statement is finalized, because the text belongs to the statement. SQL
        // NULL gets a marker of its own and so differs from an empty string.
        result = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    // Finalizing ends the read even though only the first row was stepped; an open read would
    // disturb later checks on this connection.
    sqlite3_finalize(stmt);
    return result;
}

std::int64_t queryInt(sqlite3* db, const std::string& sql)
{
    return std::stoll(queryText(db, sql));
}

/// A record for a relative path in "\" form, with the id the scan would give it.
FSSyncRecordPtr makeRecord(const std::string& path, std::int64_t size, std::int32_t type = 1)
{
    std::string name, parent;
    Nobrel::Util::splitFolder(path, name, parent);
    // The id comes from the path with forward slashes, so docs\b.txt and docs/b.txt name the same
    // record. Type 1 is a file and 0 a folder. The modification time grows with the size, so
    // records of different sizes differ in both.
    return std::make_shared<FSSyncRecord>(Nobrel::Util::createUUIDFromString(toForwardSlashes(path)), type, name,
                                          parent, path, size, 136000000000000000LL + size, "", "", "pc1");
}

std::string idOf(const std::string& path)
{
    return Nobrel::Util::createUUIDFromString(toForwardSlashes(path)).toString();
}

// A set, because the tests using it care which paths are found and not in what order. It hides
// duplicates too.
std::set<std::string> paths(const std::vector<FSSyncRecordPtr>& records)
{
    std::set<std::string> out;
    for (const auto& record : records)
        out.insert(record->getFullPath());
    return out;
}

// Each test starts from a newly created database file. Fault injection depends on handle() being
// the connection that the class itself writes through.
class FSSyncDBTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _log = new LogCapture;
        Poco::Logger::get("Sync").setChannel(_log);
        Poco::Logger::get("Sync").setLevel(Poco::Message::PRIO_TRACE);
        // If this fails, the test body does not run, so tests can rely on an open connection.
        ASSERT_TRUE(db.openDB(path(), ""));
    }

    void TearDown() override
    {
        // Closing is harmless if the test has closed the database already, as some do.
        db.closeDB();
        Poco::Logger::get("Sync").setChannel(nullptr);
    }

    std::string path() const { return dir.file("syncclient.db"); }
    // Asks for the handle on each call, because reopening the database replaces the connection and
    // a kept pointer would dangle.
    sqlite3* handle() { return db.getHandle(); }
    const LogCapture& log() const { return *_log; }

    /// A store as the worker or the scan loads it.
    void load(DataSyncStore& store)
    {
        ASSERT_TRUE(db.loadDataStore("pc1", store));
    }

    /// Stores the records as new local changes of client pc1.
    void saveNew(const std::vector<FSSyncRecordPtr>& records)
    {
        // Loads what is stored before adding, so the status set that is saved builds on the
        // existing one.
        DataSyncStore store;
        load(store);
        for (const auto& record : records)
            store.addNewRecord(record);
        int count = -1;
        ASSERT_TRUE(db.saveDataStore(store, count));
        // Holds only if the records have different ids, since the count covers every record
        // written by this save.
        ASSERT_EQ(count, static_cast<int>(records.size()));
    }

    // Finds the record by the id computed from its path, not by comparing stored paths. The result
    // is null if the store has no such id, so check it before use where that can happen.
    FSSyncRecordPtr stored(DataSyncStore& store, const std::string& path)
    {
        return asFSSyncRecord(store.getRecord(Nobrel::Util::createUUIDFromString(toForwardSlashes(path))));
    }

    // Includes tombstones, so deleting a record does not lower this number.
    std::int64_t objectRows() { return queryInt(handle(), "SELECT COUNT(*) FROM OBJECT;"); }

    // Declared before db and so destroyed after it: the folder is still there while the connection
    // goes away.
    TempDir dir;
    TestDB db;

private:
    Poco::AutoPtr<LogCapture> _log;
};

// ---------------------------------------------------------------------------
// Opening and schema

TEST_F(FSSyncDBTest, NewFileGetsTheFourTablesAndVersionOne)
{
    struct Column
    {
        std::string name, type;
        // The position in the primary key counting from 1, or 0 outside it. CONFIG has a key of
        // two columns, hence 1 for KEY and 2 for NAME.
        int pk;
    };
    const std::vector<std::pair<std::string, std::vector<Column>>> expected = {
        {"OBJECT",
         {{"OBJID", "TEXT", 1}, {"TYPE", "INTEGER", 0}, {"NAME", "TEXT", 0}, {"PARENT", "TEXT", 0},
          {"FULLPATH", "TEXT", 0}, {"SIZE", "INTEGER", 0}, {"MODIFIED", "INTEGER", 0}, {"ATTRIBS", "TEXT", 0},
          {"FLAGS", "TEXT", 0}, {"FRIENDLY", "TEXT", 0}, {"UPDATEDVERSION", "integer", 0},
          {"UPDATEDPEER", "TEXT", 0}, {"CREATEDVERSION", "integer", 0}, {"CREATEDPEER", "TEXT", 0},
          {"ISDELETED", "integer", 0}}},
        {"ACTIVITY",
         {{"ITEMID", "INTEGER", 1}, {"DATE", "TEXT", 0}, {"LEVEL", "INTEGER", 0}, {"TYPE", "INTEGER", 0},
          {"MESSAGE", "TEXT", 0}, {"FULLPATH", "TEXT", 0}, {"FRIENDLY", "TEXT", 0}}},
        {"CONFIG", {{"KEY", "TEXT", 1}, {"NAME", "TEXT", 2}, {"VALUE", "TEXT", 0}}},
        {"VERSION", {{"VERSIONID", "INTEGER", 1}, {"STATUS", "TEXT", 0}, {"NOTES", "TEXT", 0}}},
    };
    for (const auto& [table, columns] : expected)
    {
        SCOPED_TRACE(table);
        sqlite3_stmt* stmt = nullptr;
        // Of each result row, column 1 is the name, 2 the declared type and 5 the place in the
        // primary key.
        ASSERT_EQ(sqlite3_prepare_v2(handle(), ("PRAGMA table_info(" + table + ");").c_str(), -1, &stmt, nullptr),
                  SQLITE_OK);
        std::size_t i = 0;
        for (; sqlite3_step(stmt) == SQLITE_ROW; ++i)
        {
            // Ends the test on an unexpected additional column, which would otherwise index past
            // the end of the list.
            ASSERT_LT(i, columns.size());
            EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), columns[i].name);
            // table_info shows declared types in upper case; their spelling is checked below.
            std::string type = columns[i].type;
            std::transform(type.begin(), type.end(), type.begin(), ::toupper);
            EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), type);
            EXPECT_EQ(sqlite3_column_int(stmt, 5), columns[i].pk) << columns[i].name;
        }
        sqlite3_finalize(stmt);
        // Catches missing columns, for which the loop would merely end early.
        EXPECT_EQ(i, columns.size());
    }
    // table_info does not show AUTOINCREMENT, so the text of the CREATE statement is searched.
    EXPECT_NE(queryText(handle(), "SELECT sql FROM sqlite_master WHERE name='ACTIVITY';").find("AUTOINCREMENT"),
              std::string::npos);
    const std::string objectSql = queryText(handle(), "SELECT sql FROM sqlite_master WHERE name='OBJECT';");
    for (const char* declared : {"OBJID TEXT primary key,", "UPDATEDVERSION integer,", "CREATEDVERSION integer,",
                                 "ISDELETED integer)"})
        EXPECT_NE(objectSql.find(declared), std::string::npos) << declared;

    EXPECT_EQ(queryInt(handle(), "SELECT COUNT(*) FROM VERSION;"), 1);
    // Filled with a dummy value, so that the empty notes below prove getVersion() overwrote them.
    std::string status = "x", notes = "x";
    EXPECT_EQ(db.getVersion(status, notes), 1);
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(notes, "");
    EXPECT_TRUE(log().has(Poco::Message::PRIO_INFORMATION, "FSSyncDB::DB Version is at 1"));

    EXPECT_EQ(queryText(handle(), "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(queryText(handle(), "PRAGMA synchronous;"), "2"); // FULL
}

TEST_F(FSSyncDBTest, ReopeningCreatesNothing)
{
    // The note marks the row: if opening wrote the version again, the text would be gone.
    ASSERT_TRUE(db.setVersion(1, "OK", "kept"));
    ASSERT_TRUE(db.setConfig("config", "url", "https://home"));
    // Joins every CREATE statement into one text, so a table or index added on reopening would
    // change it.
    const std::string schema = queryText(handle(), "SELECT group_concat(sql, ';') FROM sqlite_master;");
    db.closeDB();

    ASSERT_TRUE(db.openDB(path(), ""));
    EXPECT_EQ(queryText(handle(), "SELECT group_concat(sql, ';') FROM sqlite_master;"), schema);
    std::string status, notes;
    EXPECT_EQ(db.getVersion(status, notes), 1);
    EXPECT_EQ(notes, "kept"); // the VERSION row was not written again
    EXPECT_EQ(db.getConfig("config", "url", ""), "https://home");
}

TEST_F(FSSyncDBTest, OtherSchemaVersionsAreRefused)
{
    saveNew({makeRecord("a.txt", 100)});
    const struct
    {
        const char* name;
        const char* sql;
        const char* logged;
    } cases[] = {
        {"version 2", "UPDATE VERSION SET VERSIONID=2;", "FSSyncDB::DB Version is at 2"},
        {"no VERSION row", "DELETE FROM VERSION;", "FSSyncDB::DB Version is at -1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The second case needs version 1 to be back in the file, or this opening would be refused
        // as well.
        ASSERT_TRUE(db.openDB(path(), ""));
        exec(handle(), c.sql);
        db.closeDB();

        TestDB other;
        // Refusal leaves the object closed with counts of zero, although the file holds a record
        // of 100 bytes.
        EXPECT_FALSE(other.openDB(path(), ""));
        EXPECT_FALSE(other.isOpen());
        EXPECT_EQ(other.getNumFiles(), 0);
        EXPECT_EQ(other.getTotalSize(), 0);
        // Without a row the version reads as -1, which is logged and refused like any other number
        // than 1.
        EXPECT_TRUE(log().has(Poco::Message::PRIO_INFORMATION, c.logged));

        // Put version 1 back through a connection of its own for the next case.
        sqlite3* raw = nullptr;
        // Uses SQLite directly, because the class refuses to open the file in this state and so
        // could not repair it.
        ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
        exec(raw, "DELETE FROM VERSION; INSERT INTO VERSION VALUES (1, 'OK', '');");
        sqlite3_close(raw);
    }
}

TEST(FSSyncDBOpenTest, FilesThatCannotBeOpenedAreRefused)
{
    TempDir dir;
    const std::string notADatabase = dir.file("notadb.db");
    // SQLite opens a file lazily and looks at its header on first use, so the refusal has to come
    // from the statements that follow the opening.
    const std::string garbage(8192, 'x');
    Nobrel::Test::writeFile(notADatabase, garbage);
    const struct
    {
        const char* name;
        std::string path;
    } cases[] = {
        {"not a database", notADatabase},
        {"missing folder", dir.file("missing/syncclient.db")},
        {"a folder", dir.path()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FSSyncDB db;
        // SQLite can create a missing file but not a missing folder, and it cannot open a folder
        // as a database.
        EXPECT_FALSE(db.openDB(c.path, ""));
        EXPECT_FALSE(db.isOpen());
        std::string status, notes;
        EXPECT_EQ(db.getVersion(status, notes), -1);
    }
    // The refused file must keep its content; initialising it as a new database would destroy what
    // the user had there.
    EXPECT_EQ(Nobrel::Test::readFile(notADatabase), garbage);
}

TEST(FSSyncDBOpenTest, EveryOperationFailsCleanlyWithoutAConnection)
{
    TempDir dir;
    FSSyncDB neverOpened;
    // An object that was open once may still hold things from its old connection, so it is tried
    // beside one that was never opened.
    FSSyncDB closed;
    ASSERT_TRUE(closed.openDB(dir.file("syncclient.db"), ""));
    closed.closeDB();

    for (FSSyncDB* db : {&neverOpened, &closed})
    {
        // A copy, since the calls below take the record itself and not a shared pointer.
        FSSyncRecord record(*makeRecord("a.txt", 1));
        std::string status, notes;
        EXPECT_FALSE(db->isOpen());
        EXPECT_FALSE(db->setVersion(1, "OK", ""));
        EXPECT_EQ(db->getVersion(status, notes), -1);
        db->updateCounts();
        EXPECT_EQ(db->getNumFiles(), 0);
        EXPECT_EQ(db->getTotalSize(), 0);
        EXPECT_FALSE(db->configExists("config", "url"));
        EXPECT_FALSE(db->setConfig("config", "url", "x"));
        // With no connection the caller gets the default it passed in, the same answer as for a
        // missing setting.
        EXPECT_EQ(db->getConfig("config", "url", "default"), "default");
        EXPECT_FALSE(db->setStatusSet("pc1=1"));
        EXPECT_FALSE(db->resetDatabase(true));
        EXPECT_FALSE(db->recordExists(record.getId()));
        EXPECT_FALSE(db->insertObject(record));
        EXPECT_FALSE(db->updateObject(record));
        EXPECT_FALSE(db->markObjectDeleted(record));
        EXPECT_EQ(db->getRecordByPath("a.txt"), nullptr);
        std::vector<FSSyncRecordPtr> records;
        EXPECT_FALSE(db->findSubtree("a", records));
        EXPECT_TRUE(records.empty());
        DataSyncStore store;
        EXPECT_FALSE(db->loadDataStore("pc1", store));
        int count = -1;
        EXPECT_FALSE(db->saveDataStore(store, count));
        EXPECT_FALSE(db->clearDataStore(store));
        FSActivity entry(2, FSActivity::TYPE_UPLOAD, "m", "a.txt", "pc1");
        EXPECT_FALSE(db->addActivity(entry));
        std::vector<FSActivityPtr> entries;
        EXPECT_FALSE(db->getActivities(entries));
        EXPECT_FALSE(db->clearActivity());
        // Closing again must do nothing, for both objects.
        db->closeDB();
    }
}

// ---------------------------------------------------------------------------
// Saving and loading the store

TEST_F(FSSyncDBTest, SaveWritesNewChangedAndDeletedRecordsWithTheStatusSet)
{
    saveNew({makeRecord("docs\\b.txt", 20), makeRecord("docs\\c.txt", 30), makeRecord("docs\\a.txt", 10)});

    DataSyncStore store;
    load(store);
    FSSyncRecordPtr changed = stored(store, "docs\\b.txt");
    ASSERT_NE(changed, nullptr);
    // Changing the record is not enough: updateRecord() below is what marks it for the next save
    // and gives it a new version.
    changed->setSize(25);
    store.updateRecord(changed);
    store.deleteRecord(stored(store, "docs\\c.txt"));
    store.addNewRecord(makeRecord("docs\\d.txt", 40));
    int count = -1;
    ASSERT_TRUE(db.saveDataStore(store, count));

    // One update, one deletion and one addition. The untouched a.txt is not written again.
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(store.getDirtyRecords().empty());
    EXPECT_EQ(objectRows(), 4); // the deleted record stays as a tombstone
    EXPECT_EQ(queryInt(handle(), "SELECT SIZE FROM OBJECT WHERE OBJID='" + idOf("docs\\b.txt") + "';"), 25);
    EXPECT_EQ(queryInt(handle(), "SELECT UPDATEDVERSION FROM OBJECT WHERE OBJID='" + idOf("docs\\b.txt") + "';"),
              changed->getUpdatedVersion());
    EXPECT_EQ(queryInt(handle(), "SELECT ISDELETED FROM OBJECT WHERE OBJID='" + idOf("docs\\c.txt") + "';"), 1);
    EXPECT_EQ(queryInt(handle(), "SELECT ISDELETED FROM OBJECT WHERE OBJID='" + idOf("docs\\d.txt") + "';"), 0);
    // The status set is kept as an ordinary CONFIG row, saved together with the records it
    // describes.
    EXPECT_EQ(queryText(handle(), "SELECT VALUE FROM CONFIG WHERE KEY='FSSYNC' AND NAME='STATUSSET';"),
              store.getSyncStatusSet().toString());
    // Guards the comparison before it, which two empty strings would also satisfy.
    EXPECT_FALSE(store.getSyncStatusSet().toString().empty());

    const auto trace = Poco::Message::PRIO_TRACE;
    // The lines are matched in full, paths in backslash form included, so changing a log text
    // breaks this test.
    EXPECT_TRUE(log().has(trace, "SyncServerDB saveDataStore start"));
    EXPECT_TRUE(log().has(trace, "FSSyncDB Add: docs\\d.txt"));
    EXPECT_TRUE(log().has(trace, "FSSyncDB Update: docs\\b.txt"));
    EXPECT_TRUE(log().has(trace, "FSSyncDB Delete: docs\\c.txt"));
    EXPECT_TRUE(log().has(trace, "FSSyncDB saveDataStore DONE OK with 3"));

    // Live files only: a, b and d.
    EXPECT_EQ(db.getNumFiles(), 3);
    EXPECT_EQ(db.getTotalSize(), 10 + 25 + 40);
}

TEST_F(FSSyncDBTest, LoadGivesBackEveryFieldAndTombstonesWithoutDirtyRecords)
{
    // Nearly every field has a value of its own, so two columns swapped in the SQL would show up
    // below. The modification time also needs more than 32 bits.
    auto file = std::make_shared<FSSyncRecord>(Nobrel::Util::createUUIDFromString("docs/2013/plan.txt"), 1,
                                               "plan.txt", "docs\\2013", "docs\\2013\\plan.txt", 1234,
                                               136000000012345678LL, "x,", "flags", "Laptop");
    auto folder = makeRecord("docs", 0, 0);
    auto gone = makeRecord("old.txt", 5);
    saveNew({file, folder, gone});
    {
        DataSyncStore store;
        load(store);
        // Saved in a second step, because a record has to be stored before its deletion can turn
        // it into a tombstone.
        store.deleteRecord(stored(store, "old.txt"));
        int count = 0;
        ASSERT_TRUE(db.saveDataStore(store, count));
    }
    // Paths are stored with forward slashes and handed back with backslashes, so SQL on this table
    // has to use the stored form.
    EXPECT_EQ(queryText(handle(), "SELECT FULLPATH FROM OBJECT WHERE NAME='plan.txt';"), "docs/2013/plan.txt");
    EXPECT_EQ(queryText(handle(), "SELECT PARENT FROM OBJECT WHERE NAME='plan.txt';"), "docs/2013");

    std::string statusText;
    ASSERT_TRUE(db.getStatusSet(statusText));
    DataSyncStore store;
    load(store);
    EXPECT_EQ(store.getStoreName(), "FSDATASTORE");
    EXPECT_EQ(store.getPeerId(), "pc1");
    EXPECT_EQ(store.getSyncStatusSet().toString(), statusText);
    // The tombstone of old.txt is loaded too: without it, the store would not know that the record
    // had been deleted.
    EXPECT_EQ(store.getRecords().size(), 3u);
    EXPECT_TRUE(store.getDirtyRecords().empty());

    FSSyncRecordPtr loaded = stored(store, "docs\\2013\\plan.txt");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getId(), file->getId());
    EXPECT_EQ(loaded->getType(), 1);
    EXPECT_EQ(loaded->getName(), "plan.txt");
    EXPECT_EQ(loaded->getParent(), "docs\\2013");
    EXPECT_EQ(loaded->getFullPath(), "docs\\2013\\plan.txt");
    EXPECT_EQ(loaded->getSize(), 1234);
    EXPECT_EQ(loaded->getModified(), 136000000012345678LL);
    EXPECT_EQ(loaded->getAttribs(), "x,");
    EXPECT_EQ(loaded->getFlags(), "flags");
    EXPECT_EQ(loaded->getFriendly(), "Laptop");
    // The store stamped the version on this very object when it was added, which is why the
    // original can be compared with the loaded copy.
    EXPECT_EQ(loaded->getUpdatedVersion(), file->getUpdatedVersion());
    EXPECT_EQ(loaded->getUpdatedPeer(), "pc1");
    EXPECT_EQ(loaded->getCreatedVersion(), file->getCreatedVersion());
    EXPECT_EQ(loaded->getCreatedPeer(), "pc1");
    EXPECT_FALSE(loaded->isDeleted());
    EXPECT_EQ(stored(store, "docs")->getType(), 0);
    EXPECT_TRUE(stored(store, "old.txt")->isDeleted());
}

TEST_F(FSSyncDBTest, RowsThatCannotBeRecordsAreSkippedOrDefaulted)
{
    saveNew({makeRecord("good.txt", 1)});
    exec(handle(), "INSERT INTO OBJECT (OBJID, TYPE, FULLPATH, ISDELETED) VALUES ('not-a-uuid', 1, 'bad.txt', 0);");
    // A row with only its id: every number reads as 0, every text as empty.
    exec(handle(), "INSERT INTO OBJECT (OBJID) VALUES ('" + idOf("bare") + "');");

    DataSyncStore store;
    load(store);
    // good.txt and the bare row; the row without a valid id is left out, and the load still
    // succeeds.
    EXPECT_EQ(store.getRecords().size(), 2u);
    EXPECT_NE(stored(store, "good.txt"), nullptr);
    FSSyncRecordPtr bare = stored(store, "bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->getType(), 0);
    EXPECT_EQ(bare->getSize(), 0);
    EXPECT_EQ(bare->getUpdatedVersion(), 0);
    EXPECT_EQ(bare->getFullPath(), "");
    EXPECT_FALSE(bare->isDeleted());
    EXPECT_EQ(log().count(Poco::Message::PRIO_ERROR, "FSSyncDB: skipping OBJECT row whose OBJID is not a UUID"), 1);
}

TEST_F(FSSyncDBTest, TypeIsReadAsALeadingDecimalNumber)
{
    const struct
    {
        const char* stored; // SQL literal written into TYPE
        const char* storedAs;
        // Text that is not a clean number stays text in the INTEGER column, and reading it takes
        // the leading number: ' 7 files' gives 7 and '-1x' gives -1, while 'x1' has no leading
        // digits and gives 0.
        std::int32_t loaded;
    } cases[] = {
        {"1", "integer", 1},   {"'1'", "integer", 1}, // the column's affinity turns '1' into 1
        {"'1x'", "text", 1},   {"' 7 files'", "text", 7}, {"'-1x'", "text", -1}, {"'x1'", "text", 0},
        {"''", "text", 0},     {"NULL", "null", 0},  {"'0'", "integer", 0},
    };
    saveNew({makeRecord("t.txt", 7)});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.stored);
        exec(handle(), std::string("UPDATE OBJECT SET TYPE=") + c.stored + ";");
        // Confirms how SQLite really stored the literal, so the case tests the reading of text and
        // not the column's conversion.
        EXPECT_EQ(queryText(handle(), "SELECT typeof(TYPE) FROM OBJECT;"), c.storedAs);
        DataSyncStore store;
        load(store);
        ASSERT_NE(stored(store, "t.txt"), nullptr);
        EXPECT_EQ(stored(store, "t.txt")->getType(), c.loaded);
        // Records are read one at a time as well as by the full load, and both have to interpret
        // TYPE alike.
        EXPECT_EQ(db.getRecordByPath("t.txt")->getType(), c.loaded);
    }
}

TEST_F(FSSyncDBTest, ACommitThatFailsLeavesTheStoredStateAndAUsableConnection)
{
    saveNew({makeRecord("first.txt", 1)});
    std::string before;
    db.getStatusSet(before);
    ASSERT_FALSE(before.empty());

    DataSyncStore store;
    load(store);
    store.addNewRecord(makeRecord("second.txt", 2));
    FSSyncRecordPtr first = stored(store, "first.txt");
    // The failed save holds an insert and an update, so undoing just one of them would be noticed
    // below.
    first->setSize(99);
    store.updateRecord(first);

    // A commit hook that answers non-zero turns COMMIT into a rollback with an error.
    sqlite3_commit_hook(handle(), [](void*) { return 1; }, nullptr);
    int count = -1;
    EXPECT_FALSE(db.saveDataStore(store, count));
    // Removed before anything else is written, or the saves further down would fail as well.
    sqlite3_commit_hook(handle(), nullptr, nullptr);

    EXPECT_EQ(log().count(Poco::Message::PRIO_ERROR, "Exception in DataStoreSave "), 1);
    // Autocommit is on only outside a transaction, so this shows that the failed save did not
    // leave one open.
    EXPECT_TRUE(sqlite3_get_autocommit(handle()));
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(queryInt(handle(), "SELECT SIZE FROM OBJECT;"), 1);
    std::string after;
    db.getStatusSet(after);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(store.getDirtyRecords().empty()); // cleared before the commit

    saveNew({makeRecord("third.txt", 3)});
    // first.txt and third.txt. second.txt went with the rollback, and later saves do not bring it
    // back.
    EXPECT_EQ(objectRows(), 2);
}

// RAISE(IGNORE) skips the write without an error, so the statement succeeds but changes no row.
// That breaks an assumption of the save, which rolls back and throws where ordinary SQL errors are
// logged.
TEST_F(FSSyncDBTest, AWriteThatChangesNoRowThrowsAfterRollingBack)
{
    const struct
    {
        const char* name;
        const char* trigger;
        bool update; // the refused write is an update of a stored record, else an insert
    } cases[] = {
        {"insert", "CREATE TEMP TRIGGER ignore_write BEFORE INSERT ON OBJECT WHEN NEW.NAME='target.txt' "
                   "BEGIN SELECT RAISE(IGNORE); END;",
         false},
        {"update", "CREATE TEMP TRIGGER ignore_write BEFORE UPDATE ON OBJECT WHEN NEW.NAME='target.txt' "
                   "BEGIN SELECT RAISE(IGNORE); END;",
         true},
    };
    // A record written before the refused one in the same save (saves go in id
    // order), so that a missing rollback would leave it stored.
    const Poco::UUID target = Nobrel::Util::createUUIDFromString("target.txt");
    // Ids are derived from names and cannot be chosen, so names are tried in turn until one has a
    // smaller id than the target.
    std::string earlier;
    for (int i = 0; earlier.empty(); ++i)
    {
        const std::string candidate = "earlier" + std::to_string(i) + ".txt";
        if (Nobrel::Util::createUUIDFromString(candidate) < target)
            earlier = candidate;
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the records and the status set, so both cases start alike although they share one
        // database file.
        db.resetDatabase(true);
        if (c.update)
            saveNew({makeRecord("target.txt", 1)});
        std::string statusBefore;
        db.getStatusSet(statusBefore);
        const std::int64_t rowsBefore = objectRows();

        DataSyncStore store;
        load(store);
        store.addNewRecord(makeRecord(earlier, 5));
        if (c.update)
        {
            FSSyncRecordPtr record = stored(store, "target.txt");
            record->setSize(2);
            store.updateRecord(record);
        }
        else
            store.addNewRecord(makeRecord("target.txt", 2));

        // Installed only after target.txt is stored, or the preparation itself would be refused.
        exec(handle(), c.trigger);
        int count = -1;
        try
        {
            db.saveDataStore(store, count);
            ADD_FAILURE() << "no exception";
        }
        catch (const Nobrel::Exception& e)
        {
            // The message names the failed condition and the class, which is what a log reader has
            // to go by.
            EXPECT_NE(e.message().find("num > 0"), std::string::npos) << e.message();
            EXPECT_NE(e.message().find("FSSyncDB"), std::string::npos) << e.message();
        }
        EXPECT_TRUE(sqlite3_get_autocommit(handle())) << "the save left its transaction open";
        // earlier was written before the target failed, so an unchanged row count proves that it
        // was rolled back.
        EXPECT_EQ(objectRows(), rowsBefore);
        std::string statusAfter;
        db.getStatusSet(statusAfter);
        EXPECT_EQ(statusAfter, statusBefore);

        // The store keeps its changes; with the fault gone the next save stores them.
        exec(handle(), "DROP TRIGGER ignore_write;");
        ASSERT_TRUE(db.saveDataStore(store, count));
        // Both records are still marked as changed, because the exception came before the marks
        // were cleared. After a failing commit they are gone.
        EXPECT_EQ(count, 2);
        EXPECT_EQ(queryInt(handle(), "SELECT SIZE FROM OBJECT WHERE NAME='target.txt';"), 2);
        EXPECT_EQ(queryInt(handle(), "SELECT SIZE FROM OBJECT WHERE NAME='" + earlier + "';"), 5);
    }
}

// RAISE(ABORT) undoes one statement and leaves the transaction open. The save logs the error,
// drops that record's change and goes on with the others, so one bad row cannot block the rest.
TEST_F(FSSyncDBTest, ARecordThatFailsToBeWrittenIsLoggedAndSkipped)
{
    const struct
    {
        const char* name;
        // A deletion is written as an UPDATE that sets ISDELETED, so the update and delete cases
        // differ only in the condition on that column.
        const char* when; // trigger event and condition refusing the write of target.txt
        const char* prefix;
    } cases[] = {
        {"insert", "BEFORE INSERT ON OBJECT WHEN NEW.NAME='target.txt'", "Exception in FSSyncRecordAdd "},
        {"update", "BEFORE UPDATE ON OBJECT WHEN NEW.NAME='target.txt' AND NEW.ISDELETED=0",
         "Exception in WS::WSObjectUpdate "},
        {"delete", "BEFORE UPDATE ON OBJECT WHEN NEW.NAME='target.txt' AND NEW.ISDELETED=1",
         "Exception in WS::WSObjectDelete "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        db.resetDatabase(true);
        const std::string name = c.name;
        if (name != "insert")
            saveNew({makeRecord("target.txt", 1)});

        DataSyncStore store;
        load(store);
        // The record that must get through whatever happens to the target in the same save.
        store.addNewRecord(makeRecord("other.txt", 5));
        if (name == "insert")
            store.addNewRecord(makeRecord("target.txt", 2));
        else if (name == "update")
        {
            FSSyncRecordPtr record = stored(store, "target.txt");
            record->setSize(2);
            store.updateRecord(record);
        }
        else
            store.deleteRecord(stored(store, "target.txt"));

        exec(handle(), std::string("CREATE TEMP TRIGGER refuse ") + c.when +
                           " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
        int count = -1;
        // The save as a whole succeeds, so a caller cannot learn of the skipped record from the
        // result or the count.
        EXPECT_TRUE(db.saveDataStore(store, count));
        exec(handle(), "DROP TRIGGER refuse;");

        EXPECT_EQ(count, 2); // counted whatever the result of its write
        EXPECT_TRUE(log().has(Poco::Message::PRIO_ERROR, std::string(c.prefix) + "refused by test"));
        // The refused record is no longer marked either, so the next save will not try it again.
        EXPECT_TRUE(store.getDirtyRecords().empty());
        EXPECT_EQ(queryInt(handle(), "SELECT COUNT(*) FROM OBJECT WHERE NAME='other.txt';"), 1);
        if (name == "insert")
            EXPECT_EQ(db.getRecordByPath("target.txt"), nullptr);
        else
        {
            // The row keeps its size of 1 and stays live, whether the update or the deletion was
            // refused.
            EXPECT_EQ(db.getRecordByPath("target.txt")->getSize(), 1);
            EXPECT_FALSE(db.getRecordByPath("target.txt")->isDeleted());
        }
        std::string status;
        db.getStatusSet(status);
        // The status set moves on with the store, even past the record that was not written.
        EXPECT_EQ(status, store.getSyncStatusSet().toString());
    }
}

TEST_F(FSSyncDBTest, AWriteThatRollsBackTheWholeTransactionFailsTheSave)
{
    // Some errors end the whole transaction; the writes after them must not go on
    // committing one by one.
    saveNew({makeRecord("first.txt", 1)});
    std::string statusBefore;
    db.getStatusSet(statusBefore);

    DataSyncStore store;
    load(store);
    store.addNewRecord(makeRecord("target.txt", 2));
    store.addNewRecord(makeRecord("other.txt", 3));
    // RAISE(ROLLBACK) ends the transaction, which puts the connection back in autocommit mode,
    // where each later insert would be permanent at once.
    exec(handle(), "CREATE TEMP TRIGGER rollback_all BEFORE INSERT ON OBJECT WHEN NEW.NAME='target.txt' "
                   "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by test'); END;");
    int count = -1;
    EXPECT_FALSE(db.saveDataStore(store, count));
    exec(handle(), "DROP TRIGGER rollback_all;");

    EXPECT_TRUE(log().has(Poco::Message::PRIO_ERROR, "Exception in FSSyncRecordAdd rolled back by test"));
    EXPECT_EQ(log().count(Poco::Message::PRIO_ERROR, "Exception in DataStoreSave "), 1);
    // Only first.txt remains. The outcome is the same whichever of the two new records has the
    // smaller id and is written first.
    EXPECT_EQ(objectRows(), 1);
    std::string statusAfter;
    db.getStatusSet(statusAfter);
    EXPECT_EQ(statusAfter, statusBefore);
    EXPECT_TRUE(sqlite3_get_autocommit(handle()));
}

TEST_F(FSSyncDBTest, ANonFileRecordInTheStoreIsSkipped)
{
    DataSyncStore store;
    load(store);
    // The store accepts any record of the base type, but only file records have columns in OBJECT.
    store.addNewRecord(std::make_shared<Nobrel::DataSync::DataSyncRecord>(
        Nobrel::Util::createUUIDFromString("plain")));
    store.addNewRecord(makeRecord("file.txt", 1));
    int count = -1;
    ASSERT_TRUE(db.saveDataStore(store, count));
    // Skipped records are not counted, unlike file records whose write fails.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(log().count(Poco::Message::PRIO_ERROR, "FSSyncDB: skipping a dirty record that is not a file record"),
              1);
}

// All threads share one database object and so one connection; overlapping transactions on it
// would fail or mix their writes.
TEST_F(FSSyncDBTest, ConcurrentSavesAndReadsAreSerialised)
{
    constexpr int rounds = 15;
    // Threads only count failures and the main thread judges them after joining.
    std::atomic<int> failures{0};
    auto saver = [&](const std::string& prefix) {
        for (int i = 0; i < rounds; ++i)
        {
            DataSyncStore store;
            int count = 0;
            if (!db.loadDataStore("pc1", store))
                ++failures;
            // The prefix keeps the names of the two savers apart, so no save touches a record of
            // the other and each must write exactly one.
            store.addNewRecord(makeRecord(prefix + std::to_string(i) + ".txt", 1));
            if (!db.saveDataStore(store, count) || count != 1)
                ++failures;
        }
    };
    auto reader = [&] {
        for (int i = 0; i < rounds * 2; ++i)
        {
            std::vector<FSSyncRecordPtr> records;
            if (!db.findSubtree("a0.txt", records))
                ++failures;
            // Adding an activity writes outside of a store save, so it must not land in the middle
            // of another thread's transaction.
            FSActivity entry(2, FSActivity::TYPE_UPLOAD, "m", "x", "pc1");
            if (!db.addActivity(entry))
                ++failures;
        }
    };
    std::thread a(saver, "a"), b(saver, "b"), c(reader);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures, 0);
    // Two savers with 15 rounds each make 30 rows, none lost or doubled.
    EXPECT_EQ(objectRows(), 2 * rounds);
    EXPECT_EQ(db.getNumFiles(), 2 * rounds);
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(FSSyncDBTest, FindSubtreeMatchesThePathExactly)
{
    // The names are near misses for each other: docs2 shares a prefix with docs, Docs differs in
    // case, % and _ are wildcards of LIKE, and * and [1] are wildcards of GLOB.
    const std::vector<std::string> live = {
        "docs",        "docs\\a.txt",   "docs\\sub",       "docs\\sub\\b.txt", "docs2",
        "docs2\\c.txt", "mydocs\\d.txt", "Docs\\e.txt",    "50%_off",          "50%_off\\f.txt",
        "50%xoff\\g.txt", "50abcoff\\h.txt", "a_b\\i.txt", "axb\\j.txt",       "docs*\\k.txt",
        "docs[1]\\l.txt",
    };
    std::vector<FSSyncRecordPtr> records;
    // A name without a dot is stored as a folder. docs*\k.txt has no record for its parent, so a
    // search must also work when the folder itself is missing.
    for (const auto& p : live)
        records.push_back(makeRecord(p, 1, p.find('.') == std::string::npos ? 0 : 1));
    records.push_back(makeRecord("docs\\gone.txt", 1));
    records.push_back(makeRecord("docs\\sub\\gone", 0, 0));
    saveNew(records);
    {
        DataSyncStore store;
        load(store);
        // Deleted records below docs must stay out of the result, both the file and the folder.
        store.deleteRecord(stored(store, "docs\\gone.txt"));
        store.deleteRecord(stored(store, "docs\\sub\\gone"));
        int count = 0;
        ASSERT_TRUE(db.saveDataStore(store, count));
    }

    const struct
    {
        // The result includes the folder's own record if there is one, and the folder may be given
        // with either slash. As a LIKE pattern 50%_off would also match 50abcoff, and as a GLOB
        // pattern docs[1] would match docs1.
        std::string folder;
        std::set<std::string> expected;
    } cases[] = {
        {"docs", {"docs", "docs\\a.txt", "docs\\sub", "docs\\sub\\b.txt"}},
        {"docs\\sub", {"docs\\sub", "docs\\sub\\b.txt"}},
        {"docs/sub", {"docs\\sub", "docs\\sub\\b.txt"}},
        {"Docs", {"Docs\\e.txt"}},
        {"DOCS", {}},
        {"doc", {}},
        {"50%_off", {"50%_off", "50%_off\\f.txt"}},
        {"50%", {}},
        {"a_b", {"a_b\\i.txt"}},
        {"docs*", {"docs*\\k.txt"}},
        {"docs[1]", {"docs[1]\\l.txt"}},
        {"docs\\a.txt", {"docs\\a.txt"}},
        {"nothing", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.folder);
        std::vector<FSSyncRecordPtr> found;
        ASSERT_TRUE(db.findSubtree(c.folder, found));
        EXPECT_EQ(paths(found), c.expected);
    }

    // Results are added to the vector: one kept entry plus docs\sub and its file make 3. Callers
    // who reuse a vector have to clear it.
    std::vector<FSSyncRecordPtr> appended = {makeRecord("kept", 0, 0)};
    ASSERT_TRUE(db.findSubtree("docs\\sub", appended));
    EXPECT_EQ(appended.size(), 3u);
}

TEST_F(FSSyncDBTest, GetRecordByPathFindsLiveAndDeletedRecords)
{
    saveNew({makeRecord("docs\\a.txt", 1), makeRecord("docs\\gone.txt", 2)});
    {
        DataSyncStore store;
        load(store);
        store.deleteRecord(stored(store, "docs\\gone.txt"));
        int count = 0;
        ASSERT_TRUE(db.saveDataStore(store, count));
    }
    FSSyncRecordPtr live = db.getRecordByPath("docs\\a.txt");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->getFullPath(), "docs\\a.txt");
    EXPECT_EQ(live->getParent(), "docs");
    EXPECT_FALSE(live->isDeleted());
    ASSERT_NE(db.getRecordByPath("docs/a.txt"), nullptr);

    // Unlike findSubtree(), this lookup also returns tombstones, so callers must check
    // isDeleted().
    FSSyncRecordPtr gone = db.getRecordByPath("docs\\gone.txt");
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(gone->isDeleted());

    // The comparison respects case, and on the next line % is an ordinary character.
    EXPECT_EQ(db.getRecordByPath("docs\\A.txt"), nullptr);
    EXPECT_EQ(db.getRecordByPath("docs\\%"), nullptr);
    EXPECT_EQ(db.getRecordByPath(""), nullptr);
}

TEST_F(FSSyncDBTest, ValuesThatLookLikeSqlAreStoredAsTheyAre)
{
    const std::vector<std::string> values = {
        "it's", "'; DROP TABLE OBJECT;--", "\"quoted\"", "%q %d", "a'b\\c/d", "?1", "line\nbreak",
    };
    for (const auto& value : values)
    {
        SCOPED_TRACE(value);
        // Also empties settings and activities, so the counts of one below hold for every value.
        db.resetDatabase(true);
        const std::string path = "dir\\" + value;
        // Built with peers and versions of its own and inserted directly, since a store would
        // stamp its own peer on it and the value would not be tested there.
        FSSyncRecord record(Nobrel::DataSync::DataSyncRecord(Nobrel::Util::createUUIDFromString(path), 3, value, 2,
                                                             value, 0),
                            1, value, "dir", path, 1, 2, value, value, value);
        ASSERT_TRUE(db.insertObject(record));
        EXPECT_TRUE(db.recordExists(record.getId()));
        FSSyncRecordPtr back = db.getRecordByPath(path);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getName(), value);
        // Only paths have their slashes converted: a'b\c/d comes back with two backslashes as a
        // path but unchanged as a name.
        EXPECT_EQ(back->getFullPath(), toBackslashes(path));
        EXPECT_EQ(back->getAttribs(), value);
        EXPECT_EQ(back->getFlags(), value);
        EXPECT_EQ(back->getFriendly(), value);
        EXPECT_EQ(back->getUpdatedPeer(), value);
        EXPECT_EQ(back->getCreatedPeer(), value);

        ASSERT_TRUE(db.setConfig(value, value, value));
        EXPECT_TRUE(db.configExists(value, value));
        EXPECT_EQ(db.getConfig(value, value, "default"), value);

        FSActivity entry(2, FSActivity::TYPE_CONFLICT, value, value, value);
        ASSERT_TRUE(db.addActivity(entry));
        std::vector<FSActivityPtr> entries;
        ASSERT_TRUE(db.getActivities(entries));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->getMessage(), value);
        EXPECT_EQ(entries[0]->getFriendly(), value);
        EXPECT_EQ(entries[0]->getFullPath(), toBackslashes(value));

        // SQLite adds sqlite_sequence for the AUTOINCREMENT of ACTIVITY. A value executed as SQL,
        // such as the one that drops OBJECT, would change this number.
        EXPECT_EQ(queryInt(handle(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table';"), 7); // + sqlite_sequence
        EXPECT_EQ(objectRows(), 1);
    }
}

TEST_F(FSSyncDBTest, InsertingAStoredIdFailsWithoutThrowing)
{
    FSSyncRecord record(*makeRecord("a.txt", 1));
    ASSERT_TRUE(db.insertObject(record));
    // The id is the primary key. The error is logged and returned as false, so insertObject() is
    // no way to replace a stored record.
    EXPECT_FALSE(db.insertObject(record));
    EXPECT_EQ(log().count(Poco::Message::PRIO_ERROR, "Exception in FSSyncRecordAdd UNIQUE constraint failed"), 1);
    EXPECT_EQ(objectRows(), 1);
}

// ---------------------------------------------------------------------------
// Settings, counts, reset

TEST_F(FSSyncDBTest, ConfigKeepsOneValuePerKeyAndName)
{
    EXPECT_FALSE(db.configExists("config", "url"));
    EXPECT_EQ(db.getConfig("config", "url", "none"), "none");
    ASSERT_TRUE(db.setConfig("config", "url", "first"));
    // The second value replaces the first under the same key and name; the two calls after it
    // differ in one of these and get rows of their own.
    ASSERT_TRUE(db.setConfig("config", "url", "second"));
    ASSERT_TRUE(db.setConfig("config", "profile", "me"));
    ASSERT_TRUE(db.setConfig("other", "url", "elsewhere"));
    EXPECT_TRUE(db.configExists("config", "url"));
    EXPECT_EQ(db.getConfig("config", "url", "none"), "second");
    // Names are compared with case, so URL is a different setting from url.
    EXPECT_EQ(db.getConfig("config", "URL", "none"), "none");
    EXPECT_EQ(queryInt(handle(), "SELECT COUNT(*) FROM CONFIG WHERE KEY='config' AND NAME='url';"), 1);

    std::string status = "stale";
    // Succeeds although no status set has been saved, and empties the variable, so a caller cannot
    // mistake an old value for the stored one.
    EXPECT_TRUE(db.getStatusSet(status));
    EXPECT_EQ(status, "");
    ASSERT_TRUE(db.setStatusSet("pc1=4"));
    // The status set is an ordinary setting with a fixed key and name, so setConfig() could
    // overwrite it.
    EXPECT_EQ(db.getConfig("FSSYNC", "STATUSSET", ""), "pc1=4");
}

TEST_F(FSSyncDBTest, CountsCoverLiveFilesOnly)
{
    db.updateCounts();
    EXPECT_EQ(db.getNumFiles(), 0);
    EXPECT_EQ(db.getTotalSize(), 0); // SUM over no rows is NULL

    // One size is beyond 32 bits, so a total kept in an int would come out wrong.
    saveNew({makeRecord("folder", 0, 0), makeRecord("folder\\a.bin", 1000), makeRecord("b.bin", 5000000000LL),
             makeRecord("gone.bin", 7)});
    // Three of the four records: the folder is not counted, while gone.bin still is.
    EXPECT_EQ(db.getNumFiles(), 3);
    EXPECT_EQ(db.getTotalSize(), 1000 + 5000000000LL + 7);

    DataSyncStore store;
    load(store);
    store.deleteRecord(stored(store, "gone.bin"));
    int count = 0;
    ASSERT_TRUE(db.saveDataStore(store, count));
    EXPECT_EQ(db.getNumFiles(), 2);
    EXPECT_EQ(db.getTotalSize(), 1000 + 5000000000LL);

    // Read from the file when it is opened again.
    db.closeDB();
    // A new object has no counts in memory, so these have to be computed from the file on opening.
    TestDB reopened;
    ASSERT_TRUE(reopened.openDB(path(), ""));
    EXPECT_EQ(reopened.getNumFiles(), 2);
    EXPECT_EQ(reopened.getTotalSize(), 1000 + 5000000000LL);
}

TEST_F(FSSyncDBTest, ResetDatabaseKeepsSettingsUnlessAll)
{
    // The second round works in the database the first one emptied, so it also shows that saving
    // still works after a reset.
    for (bool all : {false, true})
    {
        SCOPED_TRACE(all);
        saveNew({makeRecord("a.txt", 1)});
        ASSERT_TRUE(db.setConfig("config", "url", "https://home"));
        FSActivity entry(2, FSActivity::TYPE_DOWNLOAD, "m", "a.txt", "pc1");
        ASSERT_TRUE(db.addActivity(entry));
        std::string status;
        db.getStatusSet(status);
        ASSERT_FALSE(status.empty());

        EXPECT_TRUE(db.resetDatabase(all));
        EXPECT_EQ(objectRows(), 0);
        EXPECT_EQ(queryInt(handle(), "SELECT COUNT(*) FROM ACTIVITY;"), 0);
        db.getStatusSet(status);
        EXPECT_EQ(status, "");
        // Only a full reset removes settings.
        EXPECT_EQ(db.getConfig("config", "url", "gone"), all ? "gone" : "https://home");
        // A partial reset empties the status set but keeps its row; a full one removes the row
        // along with the other settings. Both read back as empty.
        EXPECT_EQ(db.configExists("FSSYNC", "STATUSSET"), !all);
        EXPECT_EQ(db.getNumFiles(), 1); // refreshed by the next save only
        std::string versionStatus, notes;
        // The version row survives either reset. Without it, the file would be refused at the next
        // opening.
        EXPECT_EQ(db.getVersion(versionStatus, notes), 1);
    }
}

TEST_F(FSSyncDBTest, ResetDatabaseGoesOnAfterAFailingStatement)
{
    saveNew({makeRecord("a.txt", 1)});
    ASSERT_TRUE(db.setConfig("config", "url", "x"));
    exec(handle(), "CREATE TEMP TRIGGER refuse BEFORE DELETE ON ACTIVITY BEGIN SELECT RAISE(ABORT, 'no'); END;");
    FSActivity entry(2, FSActivity::TYPE_DOWNLOAD, "m", "a.txt", "pc1");
    // The trigger fires per deleted row, so without an entry in the table nothing would be
    // refused.
    ASSERT_TRUE(db.addActivity(entry));
    // Each statement is tried and a failing one is only logged, so true does not mean that every
    // table was emptied.
    EXPECT_TRUE(db.resetDatabase(true));
    EXPECT_TRUE(log().has(Poco::Message::PRIO_ERROR, "no"));
    EXPECT_EQ(queryInt(handle(), "SELECT COUNT(*) FROM ACTIVITY;"), 1);
    EXPECT_EQ(objectRows(), 0);
    EXPECT_EQ(queryInt(handle(), "SELECT COUNT(*) FROM CONFIG;"), 0);
}

TEST_F(FSSyncDBTest, ASaveWithNothingNewWritesNothing)
{
    saveNew({makeRecord("a.txt", 1)});
    DataSyncStore store;
    load(store);
    // Counts rows changed on this connection since it was opened, so an equal number later proves
    // that not even the same values were rewritten.
    const int before = sqlite3_total_changes(handle());
    int count = -1;
    ASSERT_TRUE(db.saveDataStore(store, count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sqlite3_total_changes(handle()), before);

    // A status set learnt from a peer is news even without records.
    Nobrel::DataSync::DataSyncStatusSet learnt;
    // Raises what is known of another peer without adding a record, as happens when a sync brings
    // nothing new but a higher version.
    learnt.raise("SYNCSERVER", 7);
    store.mergeSyncStatusSet(learnt);
    ASSERT_TRUE(db.saveDataStore(store, count));
    EXPECT_EQ(count, 0);
    std::string status;
    db.getStatusSet(status);
    EXPECT_EQ(status, store.getSyncStatusSet().toString());
    // The count of 0 covers records only, so the status set having been written shows up here
    // instead.
    EXPECT_NE(sqlite3_total_changes(handle()), before);
}

TEST_F(FSSyncDBTest, KeptStatementsLeaveNoReadOpenAndGoWithTheirConnection)
{
    // Walks all prepared statements of the connection. One that was stepped but not reset counts
    // as busy, and it would keep a read open and hold back the log.
    const auto runningStatements = [&] {
        int running = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(handle(), nullptr); s; s = sqlite3_next_stmt(handle(), s))
            running += sqlite3_stmt_busy(s) ? 1 : 0;
        return running;
    };
    // New records, then the same ones found and updated, then one that fails.
    saveNew({makeRecord("a.txt", 1), makeRecord("b.txt", 2)});
    DataSyncStore store;
    load(store);
    stored(store, "a.txt")->setSize(5);
    // Adds a record whose id is already stored, so the save has to find the row and update it; a
    // plain insert would fail on the primary key.
    store.addNewRecord(stored(store, "a.txt"));
    int count = -1;
    ASSERT_TRUE(db.saveDataStore(store, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(runningStatements(), 0);
    exec(handle(), "CREATE TEMP TRIGGER refuse BEFORE INSERT ON OBJECT BEGIN SELECT RAISE(ABORT, 'no'); END;");
    load(store);
    store.addNewRecord(makeRecord("c.txt", 3));
    // The result is ignored: what matters is that a statement ending in an error is reset like the
    // others.
    db.saveDataStore(store, count);
    EXPECT_EQ(runningStatements(), 0);
    // A writer on another connection can still take back the whole log.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    // The first column says whether the checkpoint was blocked. A read left open on the first
    // connection would make it 1.
    EXPECT_EQ(queryText(other, "PRAGMA wal_checkpoint(TRUNCATE);"), "0");
    sqlite3_close(other);

    // Another file: the statements of the first connection are not used on it.
    ASSERT_TRUE(db.openDB(dir.file("second.db"), ""));
    // Statements prepared for the first file would be invalid on the new connection, so the saving
    // and reading here must prepare them again.
    saveNew({makeRecord("d.txt", 4)});
    EXPECT_EQ(objectRows(), 1);
    EXPECT_EQ(queryText(handle(), "SELECT FULLPATH FROM OBJECT;"), "d.txt");
}

TEST_F(FSSyncDBTest, RecordsAreFlushedToDiskAgainAfterAnActivityOrAFailedOne)
{
    FSActivity entry(2, FSActivity::TYPE_DOWNLOAD, "m", "a.txt", "pc1");
    ASSERT_TRUE(db.addActivity(entry));
    // The setting belongs to the connection, so a lower level left behind by addActivity() would
    // also apply to later saves of records.
    EXPECT_EQ(queryInt(handle(), "PRAGMA synchronous;"), 2); // FULL

    exec(handle(), "CREATE TEMP TRIGGER refuse BEFORE INSERT ON ACTIVITY BEGIN SELECT RAISE(ABORT, 'no'); END;");
    // The failure path has to restore the level too, not just the successful one.
    EXPECT_FALSE(db.addActivity(entry));
    EXPECT_EQ(queryInt(handle(), "PRAGMA synchronous;"), 2);
}

TEST_F(FSSyncDBTest, ClearDataStoreRemovesRecordsAndStatusSetTogether)
{
    saveNew({makeRecord("a.txt", 1), makeRecord("b.txt", 2)});
    ASSERT_TRUE(db.setConfig("config", "profile", "old"));
    FSActivity entry(2, FSActivity::TYPE_DOWNLOAD, "m", "a.txt", "pc1");
    ASSERT_TRUE(db.addActivity(entry));

    DataSyncStore store;
    load(store);
    // Touches the records and the status set only; other settings and the activity list stay, as
    // the checks below show.
    EXPECT_TRUE(db.clearDataStore(store));
    EXPECT_EQ(objectRows(), 0);
    std::string status = "x";
    db.getStatusSet(status);
    EXPECT_EQ(status, "");
    EXPECT_EQ(db.getConfig("config", "profile", ""), "old");
    EXPECT_EQ(queryInt(handle(), "SELECT COUNT(*) FROM ACTIVITY;"), 1);

    // When the status set cannot be cleared the records stay too.
    saveNew({makeRecord("c.txt", 3)});
    // The row of the status set exists by now, so clearing it is an UPDATE, which this trigger
    // refuses.
    exec(handle(), "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON CONFIG BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_FALSE(db.clearDataStore(store));
    // Records and status set are cleared in one transaction. Records gone with their status set
    // still there would claim knowledge of changes that the database no longer holds.
    EXPECT_EQ(objectRows(), 1);
    EXPECT_TRUE(sqlite3_get_autocommit(handle()));
}

} // namespace

// ---------------------------------------------------------------------------
// Items set aside and held deletions

TEST_F(FSSyncDBTest, ItemsSetAsideCountTheirAttemptsAndKeepWhatTheyNeed)
{
    // An item is identified by its id together with its kind. attempts is left alone here, because
    // the database does the counting.
    SyncProblem problem;
    problem.id = Nobrel::Util::createUUIDFromString("docs/a.txt");
    problem.kind = SyncProblem::Receive;
    problem.fullPath = "docs\\a.txt";
    problem.reason = "the download failed; will retry";
    problem.nextRetry = 100;
    problem.payload = "cmVjb3Jk";
    problem.previousStamp = "peer:3";
    bool isNew = false;
    ASSERT_TRUE(db.recordProblem(problem, isNew));
    EXPECT_TRUE(isNew);
    problem.reason = "it could not be applied here; will retry";
    problem.nextRetry = 200;
    // The same id and kind again: the row is updated with the new reason and time, its attempts go
    // up, and isNew tells the caller that the item was already known.
    ASSERT_TRUE(db.recordProblem(problem, isNew));
    EXPECT_FALSE(isNew);
    // The same record may wait both ways.
    SyncProblem send = problem;
    send.kind = SyncProblem::Send;
    // Another kind makes it a separate item with its own attempts, starting at 1.
    ASSERT_TRUE(db.recordProblem(send, isNew));
    EXPECT_TRUE(isNew);

    std::vector<SyncProblem> all;
    ASSERT_TRUE(db.getProblems(all));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(db.countProblems(), 2);
    const SyncProblem& receive = all[0];
    EXPECT_EQ(receive.kind, SyncProblem::Receive);
    EXPECT_EQ(receive.fullPath, "docs\\a.txt");
    EXPECT_EQ(receive.reason, "it could not be applied here; will retry");
    // Two calls of recordProblem() for this kind; the one for Send is not included.
    EXPECT_EQ(receive.attempts, 2);
    EXPECT_EQ(receive.nextRetry, 200);
    EXPECT_EQ(receive.payload, "cmVjb3Jk");
    EXPECT_EQ(receive.previousStamp, "peer:3");
    // Paths are converted to forward slashes here too, as in OBJECT.
    EXPECT_EQ(queryText(handle(), "SELECT FULLPATH FROM PROBLEMS LIMIT 1;"), "docs/a.txt");

    // Postponing sets a new time and stamp but is not an attempt, so the number stays at 1 below.
    ASSERT_TRUE(db.deferProblem(problem.id, SyncProblem::Send, 300, ""));
    std::vector<SyncProblem> sends;
    ASSERT_TRUE(db.getProblems(sends, SyncProblem::Send));
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].nextRetry, 300);
    EXPECT_EQ(sends[0].previousStamp, "");
    EXPECT_EQ(sends[0].attempts, 1);

    // Removes only the given kind, so the item waiting to be sent remains.
    ASSERT_TRUE(db.clearProblem(problem.id, SyncProblem::Receive));
    EXPECT_EQ(db.countProblems(), 1);
    // Cleared records take what waited for them along.
    ASSERT_TRUE(db.resetDatabase(false));
    EXPECT_EQ(db.countProblems(), 0);
}

TEST_F(FSSyncDBTest, NameProblemsAreReplacedOnlyByACompleteScan)
{
    auto name = [](const std::string& path) {
        SyncProblem problem;
        problem.id = Nobrel::Util::createUUIDFromString(path);
        problem.kind = SyncProblem::Name;
        problem.fullPath = path;
        problem.reason = "rename it";
        return problem;
    };
    std::vector<SyncProblem> added;
    // The last argument of the call returns the names not known before, so a caller can report
    // each of them once.
    ASSERT_TRUE(db.replaceNameProblems({name("a:b"), name("c?")}, true, added));
    EXPECT_EQ(added.size(), 2u);

    // Found again: nothing new. An incomplete scan forgets nothing it did not see.
    added.clear();
    // The scan was incomplete, so the missing a:b may just not have been reached, and it stays:
    // still 2 items.
    ASSERT_TRUE(db.replaceNameProblems({name("c?")}, false, added));
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(db.countProblems(), 2);
    // A complete one does; what is new is new once.
    ASSERT_TRUE(db.replaceNameProblems({name("c?"), name("d*")}, true, added));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].fullPath, "d*");
    std::vector<SyncProblem> left;
    ASSERT_TRUE(db.getProblems(left, SyncProblem::Name));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].fullPath, "c?");
    EXPECT_EQ(left[1].fullPath, "d*");
}

TEST_F(FSSyncDBTest, HeldDeletionsKeepTheirAnswerUntilReleased)
{
    std::vector<HeldDeletion> rows;
    // Given in reverse order of path, so that the sorted result below cannot come from the order
    // of insertion.
    for (const char* path : {"b\\2.txt", "a\\1.txt"})
    {
        HeldDeletion row;
        row.id = Nobrel::Util::createUUIDFromString(toForwardSlashes(path));
        row.fullPath = path;
        row.size = 7;
        row.modified = 11;
        rows.push_back(row);
    }
    // The first row keeps the default direction, which the answer given to ToServer below will
    // match.
    rows[1].direction = HeldDeletion::FromServer;
    rows[1].friendly = "Laptop";
    ASSERT_TRUE(db.holdDeletions(rows));
    EXPECT_EQ(db.countHeldDeletions(), 2);
    EXPECT_EQ(db.countHeldDeletions(HeldDeletion::FromServer), 1);
    // Answers every held deletion of one direction at once; the row from the server stays pending.
    ASSERT_TRUE(db.decideHeldDeletions(HeldDeletion::Confirm, HeldDeletion::ToServer));
    // Held again: the answer stays.
    ASSERT_TRUE(db.holdDeletions(rows));
    std::vector<HeldDeletion> held;
    ASSERT_TRUE(db.getHeldDeletions(held));
    // Holding the same ids again adds no rows, so repeated scans can report the same deletions
    // freely.
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].fullPath, "a\\1.txt"); // by path
    // The answer was for the other direction, so this row is still undecided.
    EXPECT_EQ(held[0].decision, HeldDeletion::Pending);
    EXPECT_EQ(held[0].friendly, "Laptop");
    EXPECT_EQ(held[1].decision, HeldDeletion::Confirm);
    EXPECT_EQ(held[1].size, 7);
    EXPECT_EQ(held[1].modified, 11);
    // Removes the row by id together with its answer, so the same deletion held later would have
    // to be decided anew.
    ASSERT_TRUE(db.releaseHeldDeletions({rows[0].id}));
    EXPECT_EQ(db.countHeldDeletions(), 1);
}
