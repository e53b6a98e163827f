/*
 * Keeps the sync state in SQLite: file records, settings, schema version and activity log.
 * createTables() prepares and checks the schema; a load then fills the store from the status set
 * and the records, and a save writes the store's dirty records and status set back in one
 * transaction. Paths are converted at this boundary, with backslashes in memory and forward
 * slashes in the tables. The lock is recursive, so a method holding it may call another that takes
 * it again, as saveDataStore() does with recordExists().
 */
#include "local/FSSyncDB.h"

#include "support/DataSyncStore.h"
#include "support/Exception.h"
#include "support/SqliteError.h"
#include "support/SqliteStatement.h"
#include "support/SqliteTransaction.h"

#include <Poco/Logger.h>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>

namespace Nobrel::Sync {

using Misc::SqliteError;
using Misc::SqliteStatement;
using Misc::SqliteTransaction;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

Poco::Logger& logger()
{
    return Poco::Logger::get("Sync");
}

// A deleted record stays as a row with ISDELETED 1, so a query for live records has to filter on
// that column.
const char* const CREATE_OBJECT =
    "CREATE TABLE OBJECT (OBJID TEXT primary key, TYPE INTEGER, NAME TEXT, PARENT TEXT, FULLPATH TEXT, "
    "SIZE INTEGER, MODIFIED INTEGER, ATTRIBS TEXT, FLAGS TEXT, FRIENDLY TEXT, UPDATEDVERSION integer, "
    "UPDATEDPEER TEXT, CREATEDVERSION integer, CREATEDPEER TEXT, ISDELETED integer);";
// AUTOINCREMENT never hands out an ITEMID again, even after trimming, so a higher id means a later
// insert. getActivities() uses that to order entries of the same second.
const char* const CREATE_ACTIVITY =
    "CREATE TABLE ACTIVITY (ITEMID INTEGER PRIMARY KEY AUTOINCREMENT, DATE TEXT, LEVEL INTEGER, TYPE INTEGER, "
    "MESSAGE TEXT, FULLPATH TEXT, FRIENDLY TEXT);";
// The pair (KEY, NAME) identifies a setting. setConfig() therefore has to choose between update
// and insert, as a second insert of the pair would break the primary key.
const char* const CREATE_CONFIG = "CREATE TABLE CONFIG (KEY TEXT, NAME TEXT, VALUE TEXT, PRIMARY KEY(KEY, NAME));";
const char* const CREATE_VERSION = "CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT);";
// Added after the first schema: created when missing, which an older file
// takes without a version change (an older client never looks at it).
const char* const CREATE_PROBLEMS =
    "CREATE TABLE PROBLEMS (OBJID TEXT, KIND INTEGER, FULLPATH TEXT, REASON TEXT, ATTEMPTS INTEGER, "
    "NEXTRETRY INTEGER, PAYLOAD TEXT, PREVIOUSSTAMP TEXT, PRIMARY KEY(OBJID, KIND));";
const char* const CREATE_HELD =
    "CREATE TABLE HELD (OBJID TEXT primary key, FULLPATH TEXT, TYPE INTEGER, DIRECTION INTEGER, "
    "DECISION INTEGER, SIZE INTEGER, MODIFIED INTEGER, FRIENDLY TEXT);";

const char* const SELECT_CONFIG = "select * from CONFIG where KEY=? and NAME=?;";

// The status set is an ordinary CONFIG row under this pair, so emptying CONFIG drops it as well.
const char* const STATUS_KEY = "FSSYNC";
const char* const STATUS_NAME = "STATUSSET";

// TYPE is read as text: a leading decimal number, 0 when there is none. Files
// written by other tools may hold it as text.
std::int32_t leadingInt(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    {
        // Stopping at the first value above the 32-bit maximum keeps the 64-bit sum from
        // overflowing on long digit runs: it is at most 21474836479 here. The clamps below then
        // give 2147483647 for "99999999999" and -2147483648 for the same digits with a minus sign.
        value = value * 10 + (text[i] - '0');
        if (value > std::numeric_limits<std::int32_t>::max())
            break;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// A record from the current row of a "select * from OBJECT" statement; null (and
// logged) when OBJID is not a UUID, so that one damaged row cannot stop a load.
FSSyncRecordPtr recordFromRow(const SqliteStatement& row)
{
    // Columns are read by name, so the order in which "select *" returns them does not matter. The
    // statement must already stand on a row.
    const std::string objId = row.getText("OBJID");
    Poco::UUID id;
    if (!id.tryParse(objId))
    {
        logger().error("FSSyncDB: skipping OBJECT row whose OBJID is not a UUID: '" + objId + "'");
        return nullptr;
    }
    DataSync::DataSyncRecord base(id, row.getInt64("UPDATEDVERSION"), row.getText("UPDATEDPEER"),
                                  row.getInt64("CREATEDVERSION"), row.getText("CREATEDPEER"),
                                  row.getInt64("ISDELETED") != 0 ? 1 : 0);
    // TYPE goes through leadingInt(), so the text "1" and the number 1 give the same record type,
    // and text without a leading number gives 0.
    return std::make_shared<FSSyncRecord>(base, leadingInt(row.getText("TYPE")), row.getText("NAME"),
                                          toBackslashes(row.getText("PARENT")),
                                          toBackslashes(row.getText("FULLPATH")), row.getInt64("SIZE"),
                                          row.getInt64("MODIFIED"), row.getText("ATTRIBS"), row.getText("FLAGS"),
                                          row.getText("FRIENDLY"));
}

} // namespace

FSSyncDB::FSSyncDB() = default;

FSSyncDB::~FSSyncDB() = default;

// ---------------------------------------------------------------------------
// Schema and counts

bool FSSyncDB::createTables()
{
    sqlite3* db = getHandle();
    try
    {
        // One transaction, so that a client killed here never leaves a VERSION
        // table without its row (a file every later open would refuse).
        SqliteTransaction transaction(db);
        const std::pair<const char*, const char*> tables[] = {
            {"OBJECT", CREATE_OBJECT},
            {"ACTIVITY", CREATE_ACTIVITY},
            {"CONFIG", CREATE_CONFIG},
            {"VERSION", CREATE_VERSION},
            {"HELD", CREATE_HELD},
            {"PROBLEMS", CREATE_PROBLEMS},
        };
        // Only a VERSION table made in this call gets a row. An existing one keeps its number,
        // which the check after the commit compares with SCHEMA_VERSION; stamping it here would
        // hide a file of another schema.
        bool versionCreated = false;
        for (const auto& [name, create] : tables)
        {
            if (tableExists(name))
                continue;
            SqliteStatement::exec(db, create);
            if (std::string(name) == "VERSION")
                versionCreated = true;
        }
        // setVersion() finds this transaction open and joins it. When it fails, returning without
        // the commit lets the guard undo the new tables too.
        if (versionCreated && !setVersion(SCHEMA_VERSION, "OK", ""))
            return false;
        transaction.commit();
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }

    std::string status, notes;
    // Gives -1 when the row cannot be read, which then fails the comparison like a foreign
    // version. The tables added above stay, as they are already committed.
    int version = getVersion(status, notes);
    logger().information("FSSyncDB::DB Version is at " + std::to_string(version));
    if (version != SCHEMA_VERSION)
        return false;
    updateCounts();
    return true;
}

bool FSSyncDB::setVersion(int version, const std::string& status, const std::string& notes)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        // Delete and insert together, unless the caller's transaction covers both.
        std::optional<SqliteTransaction> transaction;
        // Autocommit is on exactly when no transaction is open. SQLite refuses a BEGIN inside
        // another transaction, so under createTables() no second one is started and the commit is
        // left to the caller.
        if (sqlite3_get_autocommit(db))
            transaction.emplace(db);
        // The version number is the primary key, so inserting a new number without this delete
        // would leave two rows, and getVersion() reads just one.
        SqliteStatement::exec(db, "DELETE FROM VERSION;");
        SqliteStatement insert(db, "INSERT INTO VERSION (VERSIONID, STATUS, NOTES) VALUES (?, ?, ?);");
        insert.bindInt(1, version);
        insert.bindText(2, status);
        insert.bindText(3, notes);
        insert.execute();
        if (transaction)
            transaction->commit();
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// Returns -1 without a connection, without a row or on an error; when no row could be read, status
// and notes keep what the caller passed in.
int FSSyncDB::getVersion(std::string& status, std::string& notes)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return -1;
    try
    {
        SqliteStatement query(db, "select * from VERSION;");
        if (!query.step())
            return -1;
        status = query.getText("STATUS");
        notes = query.getText("NOTES");
        return static_cast<int>(query.getInt64("VERSIONID"));
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return -1;
    }
}

void FSSyncDB::updateCounts()
{
    // Callers already hold the lock; taking the recursive lock again costs nothing
    // and keeps a direct call safe.
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return;
    try
    {
        // Only rows of TYPE 1 count here. Rows of TYPE 0, which liveFolders() lists, and deleted
        // rows stay out of both the size and the number.
        SqliteStatement sum(db, "SELECT SUM(size) AS SIZEDATA FROM OBJECT WHERE ISDELETED = 0 AND TYPE=1;");
        if (sum.step())
            _totalSize = sum.getInt64("SIZEDATA");
        SqliteStatement count(db, "SELECT COUNT(*) AS NUMFILES FROM OBJECT WHERE ISDELETED = 0 AND TYPE=1;");
        if (count.step())
            _numFiles = count.getInt64("NUMFILES");
    }
    catch (const SqliteError&)
    {
        // The counts only feed the tray menu's summary; on an error the previous
        // values stay until the next successful save.
    }
}

// Counts live records of every type, unlike getNumFiles(), and asks the database each time. -1
// means the count is unknown, which a caller must keep apart from a true 0.
std::int64_t FSSyncDB::countLiveRecords()
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return -1;
    try
    {
        SqliteStatement count(db, "SELECT COUNT(*) FROM OBJECT WHERE ISDELETED = 0;");
        return count.step() ? count.getInt64(0) : 0;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return -1;
    }
}

// Hands out the value kept by the last updateCounts() and runs no query, so changes show up only
// after a successful save or a new createTables().
std::int64_t FSSyncDB::getNumFiles() const
{
    return _numFiles;
}

std::int64_t FSSyncDB::getTotalSize() const
{
    return _totalSize;
}

// ---------------------------------------------------------------------------
// Settings

bool FSSyncDB::configExists(const std::string& key, const std::string& name)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        SqliteStatement query(db, SELECT_CONFIG);
        query.bindText(1, key);
        query.bindText(2, name);
        return query.step();
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// Looks the pair up first, then updates or inserts. The lock is held across both steps, so another
// user of the same lock cannot add the pair in between; configExists() takes it again, which the
// recursive mutex allows.
bool FSSyncDB::setConfig(const std::string& key, const std::string& name, const std::string& value)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        if (configExists(key, name))
        {
            SqliteStatement update(db, "UPDATE CONFIG SET VALUE=? WHERE KEY=? AND NAME=?;");
            update.bindText(1, value);
            update.bindText(2, key);
            update.bindText(3, name);
            update.execute();
        }
        else
        {
            SqliteStatement insert(db, "INSERT INTO CONFIG (KEY, NAME, VALUE) VALUES (?, ?, ?);");
            insert.bindText(1, key);
            insert.bindText(2, name);
            insert.bindText(3, value);
            insert.execute();
        }
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// The default covers a missing row, a missing connection and a failed read alike. A stored empty
// value counts as found and comes back empty, not as the default.
std::string FSSyncDB::getConfig(const std::string& key, const std::string& name, const std::string& def)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return def;
    try
    {
        SqliteStatement query(db, SELECT_CONFIG);
        query.bindText(1, key);
        query.bindText(2, name);
        if (query.step())
            return query.getText("VALUE");
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
    }
    return def;
}

bool FSSyncDB::setStatusSet(const std::string& text)
{
    return setConfig(STATUS_KEY, STATUS_NAME, text);
}

// Returns true in every case: a status set that was never stored, or could not be read, comes back
// as an empty text.
bool FSSyncDB::getStatusSet(std::string& text)
{
    text = getConfig(STATUS_KEY, STATUS_NAME, "");
    return true;
}

// Empties the log, the records and the held and problem lists. With all set, the whole of CONFIG
// goes too; otherwise the settings stay, but the status set is cleared and the client id renewed,
// because both belong to the records just removed. VERSION is left alone, so the schema check
// still passes afterwards.
bool FSSyncDB::resetDatabase(bool all)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    for (const char* statement : {"delete from ACTIVITY;", "delete from OBJECT;", "delete from HELD;",
                                  "delete from PROBLEMS;"})
    {
        // Each delete has its own handler, so a failure in one table is logged and the others are
        // still emptied.
        try
        {
            SqliteStatement::exec(db, statement);
        }
        catch (const SqliteError& e)
        {
            logger().error(e.what());
        }
    }
    if (!all)
    {
        setStatusSet("");
        renewClientId();
        return true;
    }
    try
    {
        SqliteStatement::exec(db, "delete from CONFIG;");
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Records

bool FSSyncDB::recordExists(const Poco::UUID& id)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        // Run for every record a save writes: prepared once.
        SqliteStatement& query = cachedStatement("select * FROM OBJECT where OBJID = ?");
        query.bindText(1, id.toString());
        // Deleted rows count as found. A record that was deleted earlier and comes back is
        // therefore updated in place; an insert would collide with its OBJID.
        const bool found = query.step();
        // The cached statement outlives this call. Left on a row, it would keep its read open and
        // refuse the next bind.
        query.reset();
        return found;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// Writes all columns of a record, by insert or by update. Both statements number their parameters
// alike, ?1 being the OBJID and ?15 the deleted flag, so one block of binds serves both; a new
// column has to get the same number in each. SQL errors are logged under errorPrefix and give
// false.
bool FSSyncDB::writeObject(FSSyncRecord& record, bool insert, const char* errorPrefix, bool checkChanged)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    int changed = 0;
    try
    {
        SqliteStatement& statement = cachedStatement(
            insert ? "INSERT INTO OBJECT (OBJID, TYPE, NAME, PARENT, FULLPATH, SIZE, MODIFIED, ATTRIBS, FLAGS, "
                         "FRIENDLY, UPDATEDVERSION, UPDATEDPEER, CREATEDVERSION, CREATEDPEER, ISDELETED) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);"
                       : "UPDATE OBJECT SET TYPE=?2, NAME=?3, PARENT=?4, FULLPATH=?5, SIZE=?6, MODIFIED=?7, "
                         "ATTRIBS=?8, FLAGS=?9, FRIENDLY=?10, UPDATEDVERSION=?11, UPDATEDPEER=?12, "
                         "CREATEDVERSION=?13, CREATEDPEER=?14, ISDELETED=?15 WHERE OBJID=?1;");
        statement.bindText(1, record.getId().toString());
        statement.bindInt(2, record.getType());
        statement.bindText(3, record.getName());
        // The stored form must match what getRecordByPath() and findSubtree() bind, since both
        // compare the text exactly.
        statement.bindText(4, toForwardSlashes(record.getParent()));
        statement.bindText(5, toForwardSlashes(record.getFullPath()));
        statement.bindInt64(6, record.getSize());
        statement.bindInt64(7, record.getModified());
        statement.bindText(8, record.getAttribs());
        statement.bindText(9, record.getFlags());
        statement.bindText(10, record.getFriendly());
        statement.bindInt64(11, record.getUpdatedVersion());
        statement.bindText(12, record.getUpdatedPeer());
        statement.bindInt64(13, record.getCreatedVersion());
        statement.bindText(14, record.getCreatedPeer());
        statement.bindInt(15, record.getDeleted() == 1 ? 1 : 0);
        changed = statement.execute();
        statement.reset();
    }
    catch (const SqliteError& e)
    {
        logger().error(std::string(errorPrefix) + e.what());
        return false;
    }
    // An update whose OBJID has no row succeeds in SQL with 0 changes. With checkChanged set that
    // is treated as a broken assumption, not as a write error.
    if (checkChanged && changed < 1)
        Nobrel::assertionFailed("num > 0", "FSSyncDB");
    return true;
}

bool FSSyncDB::insertObject(FSSyncRecord& record)
{
    return writeObject(record, true, "Exception in FSSyncRecordAdd ", true);
}

bool FSSyncDB::updateObject(FSSyncRecord& record)
{
    return writeObject(record, false, "Exception in WS::WSObjectUpdate ", true);
}

// Deleting is an update too: the row stays and takes the record's current versions and deleted
// flag. No row needs to match, so the change check is off.
bool FSSyncDB::markObjectDeleted(FSSyncRecord& record)
{
    return writeObject(record, false, "Exception in WS::WSObjectDelete ", false);
}

// Finds the record whose stored path equals the given one, in either slash form. There is no
// filter on ISDELETED, so a caller that wants a live record has to look at its deleted flag. Null
// stands for no match, a damaged row or an error.
FSSyncRecordPtr FSSyncDB::getRecordByPath(const std::string& path)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return nullptr;
    try
    {
        SqliteStatement query(db, "select * FROM OBJECT WHERE FULLPATH=?;");
        query.bindText(1, toForwardSlashes(path));
        if (query.step())
            return recordFromRow(query);
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
    }
    return nullptr;
}

// Collects the live record at path and those below it. For "a/b" the prefix is the first 4
// characters, compared with "a/b/": "a/b/c" matches, while "a/bc" does not. Results are appended
// to what records already holds, and after an error the rows read so far remain there.
bool FSSyncDB::findSubtree(const std::string& path, std::vector<FSSyncRecordPtr>& records)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        // substr instead of LIKE or GLOB: names may hold % _ * ? [ and letter case
        // counts.
        SqliteStatement query(db, "select * FROM OBJECT WHERE ISDELETED = 0 AND "
                                  "(FULLPATH = ?1 OR substr(FULLPATH, 1, length(?1) + 1) = ?1 || '/');");
        query.bindText(1, toForwardSlashes(path));
        while (query.step())
        {
            if (FSSyncRecordPtr record = recordFromRow(query))
                records.push_back(record);
        }
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

bool FSSyncDB::liveFolders(int depth, std::vector<std::string>& paths)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        SqliteStatement query(db, "select TYPE, FULLPATH FROM OBJECT WHERE ISDELETED = 0;");
        while (query.step())
        {
            // The type is tested here and not in the SQL, so that a value held as text is read by
            // the same rule as in recordFromRow().
            if (leadingInt(query.getText("TYPE")) != 0)
                continue;
            std::string path = toForwardSlashes(query.getText("FULLPATH"));
            // Leading slashes would count as levels. A path of nothing but slashes has no other
            // character, so the erase takes all of it and the check below skips it.
            path.erase(0, path.find_first_not_of('/'));
            // The number of slashes is the level below the root: with depth 2, "a" (0) and "a/b"
            // (1) are kept and "a/b/c" (2) is not. Depth 0 keeps nothing.
            if (!path.empty() && std::count(path.begin(), path.end(), '/') < depth)
                paths.push_back(path);
        }
        // Text order puts a folder before the folders inside it, as "a" sorts before "a/b".
        // Entries the caller already had in paths are sorted along with the new ones.
        std::sort(paths.begin(), paths.end());
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// Sets up the store with the saved status set and client id, then adds the records. An unusable
// status set is logged and does not stop the load. False can follow a partly filled store when
// reading fails midway.
bool FSSyncDB::loadDataStore(const std::string& clientId, DataSync::DataSyncStore& store)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    logger().trace("Loading Sync DataStore from DB");
    std::string statusSet;
    getStatusSet(statusSet);
    if (!store.init("FSDATASTORE", statusSet, clientId))
        logger().error("FSSyncDB: the stored status set is not valid; the store starts with an empty one");
    try
    {
        // Deleted records are loaded as well; the store gets them with their flag and versions.
        SqliteStatement query(db, "select * FROM OBJECT;");
        while (query.step())
        {
            if (FSSyncRecordPtr record = recordFromRow(query))
                store.insert(record);
        }
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// Writes the dirty records and the status set, which must agree with each other, in one
// transaction. count is set only on success: 0 when there was nothing to write, otherwise the
// number of file records handled. On failure it keeps the caller's value.
bool FSSyncDB::saveDataStore(DataSync::DataSyncStore& store, int& count)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    logger().trace("SyncServerDB saveDataStore start");
    try
    {
        // Nothing to write: no transaction at all, so that an idle cycle leaves
        // the database files alone.
        std::string storedStatus;
        // The status set is compared as well, since it can change without a single dirty record
        // and then still has to be stored.
        if (store.getDirtyRecords().empty() && getStatusSet(storedStatus) &&
            storedStatus == store.getSyncStatusSet().toString())
        {
            count = 0;
            logger().trace("FSSyncDB saveDataStore DONE OK with 0");
            return true;
        }
        // The guard rolls back whatever leaves this scope uncommitted, including
        // the "num > 0" assertion thrown by a write: the connection must not stay
        // inside a transaction that every later save would trip over.
        SqliteTransaction transaction(db);
        // A record's write error is logged and skipped, but some errors roll back
        // the whole transaction; the rest would then commit one by one.
        auto requireOpen = [&transaction] {
            if (!transaction.isOpen())
                throw SqliteError(SQLITE_ABORT, "the transaction was rolled back by an earlier error");
        };
        int counted = 0;
        for (const auto& [id, dirty] : store.getDirtyRecords())
        {
            // The store holds records of a general type, and only file records have the columns of
            // OBJECT. Others are skipped and not counted.
            FSSyncRecordPtr record = asFSSyncRecord(dirty);
            if (!record)
            {
                logger().error("FSSyncDB: skipping a dirty record that is not a file record: " + id.toString());
                continue;
            }
            // The table decides between insert and update, not the record. A record marked deleted
            // that has no row yet is inserted with ISDELETED 1, so the deletion itself is kept.
            if (recordExists(id))
            {
                if (record->getDeleted() == 1)
                {
                    logger().trace("FSSyncDB Delete: " + record->getFullPath());
                    markObjectDeleted(*record);
                }
                else
                {
                    logger().trace("FSSyncDB Update: " + record->getFullPath());
                    updateObject(*record);
                }
            }
            else
            {
                logger().trace("FSSyncDB Add: " + record->getFullPath());
                insertObject(*record);
            }
            requireOpen();
            ++counted;
        }
        store.clearDirtyRecords();
        setStatusSet(store.getSyncStatusSet().toString());
        // setStatusSet() catches its own SQL errors, so a rollback caused by it would go unnoticed
        // without this second check.
        requireOpen();
        transaction.commit();
        count = counted;
    }
    catch (const SqliteError& e)
    {
        logger().error(std::string("Exception in DataStoreSave ") + e.what());
        return false;
    }
    // Runs after the commit, so the totals come from saved rows. Its errors do not change the
    // result of the save.
    updateCounts();
    logger().trace("FSSyncDB saveDataStore DONE OK with " + std::to_string(count));
    return true;
}

// Empties the tables only; the store passed in is not touched, so its contents in memory remain
// the caller's concern. The activity log and the other settings stay.
bool FSSyncDB::clearDataStore(DataSync::DataSyncStore& /*store*/)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        // Together: records gone but the status set kept would make the server
        // think this client still holds them.
        SqliteTransaction transaction(db);
        SqliteStatement::exec(db, "DELETE FROM OBJECT;");
        SqliteStatement::exec(db, "DELETE FROM HELD;");
        SqliteStatement::exec(db, "DELETE FROM PROBLEMS;");
        // setStatusSet() reports failure by its return value. Throwing here turns that into the
        // path that skips the commit, so the deleted rows come back.
        if (!setStatusSet(""))
            throw SqliteError(SQLITE_ERROR, "clearing the status set failed");
        if (!renewClientId())
            throw SqliteError(SQLITE_ERROR, "storing a new client identifier failed");
        transaction.commit();
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------
// Activity log

bool FSSyncDB::addActivity(FSActivity& entry)
{
    // Works on a one-element copy, so the caller's entry gets its item id only after the insert
    // has been committed.
    std::vector<FSActivity> entries{entry};
    if (!addActivities(entries))
        return false;
    entry.setItemId(entries.front().getItemId());
    return true;
}

// Stores a batch of entries in one transaction, trims the log if it has grown too long and then
// gives the entries their ids. It is all or nothing: after a failure no row of the batch is kept
// and the entries are unchanged. An empty batch succeeds without touching the database.
bool FSSyncDB::addActivities(std::vector<FSActivity>& entries)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    if (entries.empty())
        return true;
    try
    {
        if (!tableExists("ACTIVITY"))
            return false;
        // The list is for the user's eyes: a power cut may lose its last rows
        // (never the file's consistency), so its commit does not wait for the
        // disk; the next commit of records flushes it along with them.
        struct RelaxedSync
        {
            // SQLite does not accept a change of this setting inside a transaction. The object is
            // therefore built before the transaction and, as locals are destroyed in reverse
            // order, restores FULL after the commit or rollback.
            explicit RelaxedSync(sqlite3* handle) : db(handle) { SqliteStatement::exec(db, "PRAGMA synchronous=NORMAL;"); }
            ~RelaxedSync()
            {
                // An exception leaving a destructor would end the program, so a failure to restore
                // the setting is only logged.
                try
                {
                    SqliteStatement::exec(db, "PRAGMA synchronous=FULL;");
                }
                catch (const SqliteError& e)
                {
                    logger().error(e.what());
                }
            }
            sqlite3* db;
        } relaxed(db);
        // The inserts and their trimming land together.
        SqliteTransaction transaction(db);
        // The ids wait here until the commit; set at once, they would name rows that a rollback
        // has removed.
        std::vector<std::int32_t> itemIds;
        itemIds.reserve(entries.size());
        for (const FSActivity& entry : entries)
        {
            SqliteStatement& insert = cachedStatement(
                "INSERT INTO ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) VALUES (?, ?, ?, ?, ?, ?);");
            insert.bindText(1, entry.getDateText());
            insert.bindInt(2, entry.getLevel());
            insert.bindInt(3, entry.getType());
            insert.bindText(4, entry.getMessage());
            insert.bindText(5, toForwardSlashes(entry.getFullPath()));
            insert.bindText(6, entry.getFriendly());
            const int inserted = insert.execute();
            insert.reset();
            // Leaving here skips the commit, so the rows of this batch inserted before are rolled
            // back too.
            if (inserted != 1)
                return false;
            // ITEMID is an INTEGER PRIMARY KEY and thus the rowid itself. It has to be read before
            // the next insert on this connection replaces it.
            itemIds.push_back(static_cast<std::int32_t>(sqlite3_last_insert_rowid(db)));
        }

        // Above 2000 rows everything older than the 1001st-oldest row's date
        // goes (rows that share that date stay, so the log may keep a few
        // more), as often as a large batch needs it.
        for (;;)
        {
            // With distinct dates each round removes the 1000 oldest rows: 4500 become 3500, then
            // 2500, then 1500, where the loop ends. Counting inside the transaction includes the
            // rows just inserted.
            SqliteStatement count(db, "select COUNT(*) FROM ACTIVITY;");
            if (!count.step() || count.getInt64(0) <= ACTIVITY_TRIM_ABOVE)
                break;
            // LIMIT ?,1 skips the bound number of rows and returns the next one. Ordering by DATE
            // as text works because the stored form runs from year down to second with fixed
            // widths.
            SqliteStatement boundary(db, "select * from ACTIVITY ORDER BY DATE ASC LIMIT ?,1;");
            boundary.bindInt64(1, ACTIVITY_KEEP_FROM);
            if (!boundary.step())
                break;
            SqliteStatement trim(db, "delete from ACTIVITY where DATE < ?");
            trim.bindText(1, boundary.getText("DATE"));
            // Needed to end the loop: if the oldest rows up to the boundary all share its date,
            // nothing is older, and the count would stay above the limit for ever.
            if (trim.execute() <= 0)
                break;
        }
        transaction.commit();
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i].setItemId(itemIds[i]);
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// Appends up to 500 entries, newest first. An entry whose DATE cannot be parsed is still returned,
// with its time at the epoch, while its place in the list follows the stored text.
bool FSSyncDB::getActivities(std::vector<FSActivityPtr>& entries)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        // ITEMID breaks ties between entries of the same second: the later insert first.
        SqliteStatement query(db, "select * from ACTIVITY ORDER BY DATE DESC, ITEMID DESC LIMIT 0,500;");
        while (query.step())
        {
            entries.push_back(std::make_shared<FSActivity>(
                static_cast<std::int32_t>(query.getInt64("ITEMID")), static_cast<std::int32_t>(query.getInt64("LEVEL")),
                static_cast<std::int32_t>(query.getInt64("TYPE")), query.getText("MESSAGE"),
                toBackslashes(query.getText("FULLPATH")), query.getText("DATE"), query.getText("FRIENDLY")));
        }
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// Removes the rows but not the table, so logging goes on at once. An SQL error is logged and still
// gives true; only a missing connection gives false.
bool FSSyncDB::clearActivity()
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        SqliteStatement::exec(db, "delete from ACTIVITY;");
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
    }
    return true;
}

} // namespace Nobrel::Sync
