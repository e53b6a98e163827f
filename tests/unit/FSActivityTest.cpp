/*
 * Checks the activity log, first a single entry and then its table in a real SQLite database. An
 * entry is itself a date and time: it is stamped when created or reads its date from stored text,
 * and it gets its item id when it is added to the database. The database tests add entries through
 * the product's methods, then look at the table with plain SQL where the product's view is not
 * enough, since reading the log returns at most 500 rows while the table may hold up to 2000.
 */
#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "tests/support/TempDir.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

using namespace Nobrel::Sync;
using Nobrel::Test::TempDir;

namespace {

// Shows milliseconds as well, so tests can tell a time cut to whole seconds from one that was
// kept. An entry can be passed directly because it is a DateTime.
std::string format(const Poco::DateTime& time)
{
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%d %H:%M:%S.%i");
}

// ---------------------------------------------------------------------------
// The entry itself

TEST(FSActivityEntryTest, ANewEntryIsStampedNowWithoutItemId)
{
    const Poco::Timestamp before;
    FSActivity entry(2, FSActivity::TYPE_UPLOAD, "Uploaded a.txt", "docs\\a.txt", "Laptop");
    const Poco::Timestamp after;
    // Timestamps count microseconds, so 1000 allows for the part of a millisecond that was cut
    // off. The entry may therefore seem up to one millisecond older than the moment before it was
    // made.
    EXPECT_GE(entry.timestamp(), before - 1000); // DateTime keeps milliseconds
    EXPECT_LE(entry.timestamp(), after);
    // Zero means not stored yet; adding the entry to the database replaces it.
    EXPECT_EQ(entry.getItemId(), 0);
    EXPECT_EQ(entry.getLevel(), 2);
    EXPECT_EQ(entry.getType(), FSActivity::TYPE_UPLOAD);
    EXPECT_EQ(entry.getMessage(), "Uploaded a.txt");
    EXPECT_EQ(entry.getFullPath(), "docs\\a.txt");
    EXPECT_EQ(entry.getFriendly(), "Laptop");
}

TEST(FSActivityEntryTest, TheStoredDateFormIsReadStrictly)
{
    // The text must have exactly the stored layout and name a real date. Two of the refused forms
    // have the right length of 19 characters, one with a one-digit minute and a trailing letter,
    // one with a sign in the year, so checking the length alone is not enough. 29 February is
    // accepted in 2012 and refused in 2013.
    const struct
    {
        const char* text;
        const char* expected; // as format() shows it
    } cases[] = {
        {"2013-03-31 14:05:09", "2013-03-31 14:05:09.000"},
        {"2012-02-29 23:59:59", "2012-02-29 23:59:59.000"},
        {"0001-01-01 00:00:00", "0001-01-01 00:00:00.000"},
        // Anything else leaves the epoch.
        {"", "1970-01-01 00:00:00.000"},
        {"2013-03-31", "1970-01-01 00:00:00.000"},
        {"2013-03-31T14:05:09", "1970-01-01 00:00:00.000"},
        {"2013-03-31 14:05:09.750", "1970-01-01 00:00:00.000"},
        {" 2013-03-31 14:05:09", "1970-01-01 00:00:00.000"},
        {"2013-02-29 10:00:00", "1970-01-01 00:00:00.000"},
        {"2013-03-31 24:00:00", "1970-01-01 00:00:00.000"},
        {"2013-13-01 10:00:00", "1970-01-01 00:00:00.000"},
        {"2013-03-31 14:5:09x", "1970-01-01 00:00:00.000"},
        {"+013-03-31 14:05:09", "1970-01-01 00:00:00.000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        FSActivity entry(7, 2, 1, "m", "a.txt", c.text, "pc1");
        EXPECT_EQ(format(entry), c.expected);
        // A date that cannot be read does not spoil the entry; the other fields are kept.
        EXPECT_EQ(entry.getItemId(), 7);
    }
}

TEST(FSActivityEntryTest, TheDateTextHasWholeSeconds)
{
    FSActivity entry(2, FSActivity::TYPE_DOWNLOAD, "m", "a.txt", "pc1");
    // The 750 milliseconds are cut off, not rounded: the text ends in 09, not 10.
    entry.assign(2013, 3, 31, 14, 5, 9, 750);
    EXPECT_EQ(entry.getDateText(), "2013-03-31 14:05:09");
    entry.assign(987, 1, 2, 3, 4, 5);
    // The year is padded to four digits. Without that the text would not fit the strict form read
    // back above, and dates would no longer sort correctly as text.
    EXPECT_EQ(entry.getDateText(), "0987-01-02 03:04:05");
}

TEST(FSActivityEntryTest, TypeNames)
{
    // Values outside 1 to 5 fall back to the first name instead of failing, so an unexpected
    // number from the table can still be shown.
    const std::pair<std::int32_t, const char*> cases[] = {
        {1, "Download"}, {2, "Upload"}, {3, "Conflict"}, {4, "Delete"},
        {5, "Error"},    {0, "Download"}, {6, "Download"}, {-1, "Download"},
    };
    for (const auto& [type, name] : cases)
        EXPECT_EQ(FSActivity::typeName(type), name) << type;
}

// ---------------------------------------------------------------------------
// The log in the database

class TestDB : public FSSyncDB
{
public:
    using Nobrel::Misc::SqliteDB::getHandle;
};

// Opens a new database for each test. The directory is declared before the database, so the
// database object is destroyed first and its files are not removed while it is open.
class ActivityLogTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(db.openDB(dir.file("syncclient.db"), "")); }

    /// Adds an entry dated base + seconds; the message is the number of seconds.
    void addAt(int seconds, const Poco::DateTime& base = Poco::DateTime(2013, 1, 1))
    {
        // Dates are spaced by the argument, so a test decides the age of an entry apart from the
        // order of insertion. Letting the message repeat the number makes the surviving rows easy
        // to identify.
        Poco::DateTime time = base + Poco::Timespan(seconds, 0);
        FSActivity entry(0, 2, FSActivity::TYPE_DOWNLOAD, std::to_string(seconds), "a.txt",
                         Poco::DateTimeFormatter::format(time, "%Y-%m-%d %H:%M:%S"), "pc1");
        ASSERT_TRUE(db.addActivity(entry));
    }

    /// The product syncs every commit to disk; thousands of entries in a test
    /// only need the same statements, not the same durability.
    void syncLess()
    {
        // The setting belongs to this connection and is not stored in the file, so it has to be
        // made after the database was opened.
        ASSERT_EQ(sqlite3_exec(db.getHandle(), "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    // Counts in the table itself, because getActivities() stops at 500 entries and could not show
    // how many rows a trim left.
    std::int64_t rows()
    {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db.getHandle(), "SELECT COUNT(*) FROM ACTIVITY;", -1, &stmt, nullptr);
        sqlite3_step(stmt);
        std::int64_t count = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return count;
    }

    std::vector<FSActivityPtr> activities()
    {
        std::vector<FSActivityPtr> entries;
        EXPECT_TRUE(db.getActivities(entries));
        return entries;
    }

    TempDir dir;
    TestDB db;
};

TEST_F(ActivityLogTest, AnEntryIsStoredWithSlashesAndWholeSecondsAndReadBack)
{
    FSActivity entry(2, FSActivity::TYPE_CONFLICT, "Conflict on a.txt", "docs\\sub\\a.txt", "Laptop");
    entry.assign(2013, 3, 31, 14, 5, 9, 750);
    ASSERT_TRUE(db.addActivity(entry));
    // The id given by the database is written back into the caller's entry.
    EXPECT_GT(entry.getItemId(), 0);

    sqlite3_stmt* stmt = nullptr;
    // typeof() shows how SQLite really stored the values. Its column types are only a preference,
    // so text could sit in a number column and still read back as the right number.
    ASSERT_EQ(sqlite3_prepare_v2(db.getHandle(),
                                 "SELECT ITEMID, DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY, typeof(LEVEL), "
                                 "typeof(TYPE) FROM ACTIVITY;",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    auto text = [stmt](int column) {
        // The text belongs to the statement and is valid only until the next step or finalize,
        // hence the copy. The columns read here are not NULL; a null pointer must not reach
        // std::string.
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)));
    };
    EXPECT_EQ(sqlite3_column_int(stmt, 0), entry.getItemId());
    EXPECT_EQ(text(1), "2013-03-31 14:05:09");
    EXPECT_EQ(sqlite3_column_int(stmt, 2), 2);
    EXPECT_EQ(sqlite3_column_int(stmt, 3), 3);
    EXPECT_EQ(text(4), "Conflict on a.txt");
    EXPECT_EQ(text(5), "docs/sub/a.txt");
    EXPECT_EQ(text(6), "Laptop");
    EXPECT_EQ(text(7), "integer");
    EXPECT_EQ(text(8), "integer");
    sqlite3_finalize(stmt);

    std::vector<FSActivityPtr> entries = activities();
    ASSERT_EQ(entries.size(), 1u);
    const FSActivity& back = *entries[0];
    EXPECT_EQ(back.getItemId(), entry.getItemId());
    EXPECT_EQ(back.getLevel(), 2);
    EXPECT_EQ(back.getType(), FSActivity::TYPE_CONFLICT);
    EXPECT_EQ(back.getMessage(), "Conflict on a.txt");
    // Paths are stored with slashes and turned back into backslashes on reading, so callers see
    // the form they passed in.
    EXPECT_EQ(back.getFullPath(), "docs\\sub\\a.txt");
    EXPECT_EQ(back.getFriendly(), "Laptop");
    EXPECT_EQ(format(back), "2013-03-31 14:05:09.000");
}

TEST_F(ActivityLogTest, EntriesComeNewestFirst)
{
    for (int seconds : {30, 10, 50, 20, 40})
        addAt(seconds);
    // Two in the same second: the later insert counts as newer.
    addAt(50);

    // Starts with one entry in the vector to show that getActivities() appends and leaves earlier
    // content alone.
    std::vector<FSActivityPtr> entries = {std::make_shared<FSActivity>(0, 2, 1, "already there", "", "", "")};
    ASSERT_TRUE(db.getActivities(entries));
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0]->getMessage(), "already there");
    const std::vector<std::string> order = {"50", "50", "40", "30", "20", "10"};
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(entries[i + 1]->getMessage(), order[i]) << i;
    // With equal dates the higher id comes first, which gives entries from the same second a fixed
    // order.
    EXPECT_GT(entries[1]->getItemId(), entries[2]->getItemId());
}

TEST_F(ActivityLogTest, TheLogIsTrimmedPastTwoThousandRows)
{
    syncLess();
    for (int i = 0; i < 2000; ++i)
        addAt(i);
    // Exactly 2000 rows are still allowed; the trim begins with the row after that.
    EXPECT_EQ(rows(), 2000);

    std::vector<FSActivityPtr> entries = activities();
    ASSERT_EQ(entries.size(), 500u);
    // The 500 newest are returned, newest first: index 0 is 1999 and index 499 is 1500.
    for (std::size_t i = 0; i < entries.size(); ++i)
        ASSERT_EQ(entries[i]->getMessage(), std::to_string(1999 - static_cast<int>(i)));

    addAt(2000);
    // The 2001st row sets off a trim of the oldest 1000, which leaves 2001 - 1000 = 1001. Cutting
    // well below the limit means that the next inserts need no trim.
    EXPECT_EQ(rows(), 1001);
    entries = activities();
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front()->getMessage(), "2000");

    // The newest 1001 remain: 1000 to 2000.
    sqlite3_stmt* stmt = nullptr;
    // Messages are text, so they are cast before comparing. As text "1000" sorts before "999", and
    // a row 999 left behind would not show up as the minimum.
    sqlite3_prepare_v2(db.getHandle(),
                       "SELECT MIN(CAST(MESSAGE AS INTEGER)), MAX(CAST(MESSAGE AS INTEGER)) FROM ACTIVITY;", -1,
                       &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1000);
    EXPECT_EQ(sqlite3_column_int(stmt, 1), 2000);
    sqlite3_finalize(stmt);

    addAt(2001);
    // Just one row more: there is no trim again until the table passes 2000.
    EXPECT_EQ(rows(), 1002);
}

TEST_F(ActivityLogTest, ABatchIsAddedWholeAndTrimmedOnce)
{
    for (int i = 0; i < 1500; ++i)
        addAt(i);
    // Held by value, so the ids written by addActivities() can be read from the batch itself.
    std::vector<FSActivity> batch;
    for (int i = 1500; i < 5700; ++i)
        batch.emplace_back(0, 2, FSActivity::TYPE_UPLOAD, std::to_string(i), "a.txt",
                           Poco::DateTimeFormatter::format(Poco::DateTime(2013, 1, 1) + Poco::Timespan(i, 0),
                                                           "%Y-%m-%d %H:%M:%S"),
                           "pc1");
    ASSERT_TRUE(db.addActivities(batch));
    // Every entry got its id in order; trims of the oldest 1000 until no more
    // than 2000 were left: 5700 - 4 * 1000.
    for (std::size_t i = 1; i < batch.size(); ++i)
        ASSERT_EQ(batch[i].getItemId(), batch[i - 1].getItemId() + 1);
    // 1500 rows plus a batch of 4200 make 5700. Trimming goes 4700, 3700, 2700, 1700 and stops
    // there, being no longer above 2000.
    EXPECT_EQ(rows(), 1700);
    EXPECT_EQ(activities().front()->getMessage(), "5699");

    // One entry that cannot be stored keeps the whole batch out.
    sqlite3_exec(db.getHandle(),
                 "CREATE TEMP TRIGGER refuse BEFORE INSERT ON ACTIVITY WHEN NEW.MESSAGE = 'bad' "
                 "BEGIN SELECT RAISE(ABORT, 'no'); END;",
                 nullptr, nullptr, nullptr);
    // The good entry comes first on purpose. ABORT undoes just the failing statement, so "good"
    // disappears only if the whole batch runs in one transaction that is rolled back.
    std::vector<FSActivity> spoiled{FSActivity(2, FSActivity::TYPE_UPLOAD, "good", "a.txt", "pc1"),
                                    FSActivity(2, FSActivity::TYPE_UPLOAD, "bad", "b.txt", "pc1")};
    EXPECT_FALSE(db.addActivities(spoiled));
    EXPECT_EQ(rows(), 1700);
}

TEST_F(ActivityLogTest, RowsSharingTheBoundaryDateStay)
{
    syncLess();
    // 300 older entries, then 1701 in the same second.
    for (int i = 0; i < 300; ++i)
        addAt(i);
    for (int i = 0; i < 1701; ++i)
        addAt(1000);
    // The last insert brings the table to 2001 rows. The oldest 1000 would be the 300 early ones
    // and 700 from the shared second, but the trim removes only rows older than the boundary date.
    // So 300 go and 1701 stay, more than a count alone would leave.
    EXPECT_EQ(rows(), 1701);

    std::vector<FSActivityPtr> entries = activities();
    ASSERT_EQ(entries.size(), 500u);
    for (const auto& entry : entries)
        EXPECT_EQ(entry->getMessage(), "1000");
}

TEST_F(ActivityLogTest, WithoutTheTableNothingIsWritten)
{
    sqlite3_exec(db.getHandle(), "DROP TABLE ACTIVITY;", nullptr, nullptr, nullptr);
    FSActivity entry(2, FSActivity::TYPE_ERROR, "m", "a.txt", "pc1");
    EXPECT_FALSE(db.addActivity(entry));
    // A failed insert leaves the id at zero, so the entry still reads as not stored.
    EXPECT_EQ(entry.getItemId(), 0);
    std::vector<FSActivityPtr> entries;
    EXPECT_FALSE(db.getActivities(entries));
    EXPECT_TRUE(db.clearActivity()); // the error is logged; the connection exists
}

TEST_F(ActivityLogTest, ClearEmptiesTheLogAndIdsKeepGrowing)
{
    addAt(1);
    addAt(2);
    FSActivity last(2, FSActivity::TYPE_DELETE, "m", "a.txt", "pc1");
    ASSERT_TRUE(db.addActivity(last));
    EXPECT_TRUE(db.clearActivity());
    EXPECT_TRUE(activities().empty());

    FSActivity next(2, FSActivity::TYPE_DELETE, "m", "a.txt", "pc1");
    ASSERT_TRUE(db.addActivity(next));
    // By default SQLite would begin again at 1 in an emptied table. Ids must keep rising, so that
    // an id seen before the clearing is not given to a different entry later.
    EXPECT_GT(next.getItemId(), last.getItemId());
}

} // namespace
