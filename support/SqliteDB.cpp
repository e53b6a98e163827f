#include "support/SqliteDB.h"

#include "support/SqliteError.h"
#include "support/SqliteStatement.h"

#include <Poco/Logger.h>

#include <sqlite3.h>

namespace Nobrel::Misc {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Sync");
}

} // namespace

SqliteDB::SqliteDB() = default;

SqliteDB::~SqliteDB()
{
    closeDB();
}

// The settings of every connection:
// - journal_mode=WAL with synchronous=FULL: a committed transaction is on disk
//   before COMMIT returns, and a client killed at any moment (or a power cut)
//   leaves either the old or the new state, never an unusable file. WAL also lets
//   a reader (the tray's activity list) run beside a writer without blocking.
// - busy_timeout 5000 ms: another connection holding the file (a second process,
//   a checkpoint) makes a statement wait rather than fail at once.
// Foreign keys play no part: the schema has none.
bool SqliteDB::openDB(const std::string& path, const std::string& /*second: unused*/)
{
    std::lock_guard<std::recursive_mutex> lock(_lock);
    closeDB();

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
    {
        logger().error("Cannot open database " + path + ": " + SqliteError::fromHandle(db, rc).what());
        sqlite3_close_v2(db);
        return false;
    }
    _db = db;

    try
    {
        sqlite3_busy_timeout(db, 5000);
        // Opening is lazy: a file that is not a database fails only at its first
        // read, so read the schema here rather than half-way through createTables.
        SqliteStatement::exec(db, "SELECT count(*) FROM sqlite_master;");
        {
            SqliteStatement journal(db, "PRAGMA journal_mode=WAL;");
            if (journal.step() && journal.getText(0) != "wal")
                logger().warning("Database " + path + " stays in journal mode " + journal.getText(0));
        }
        SqliteStatement::exec(db, "PRAGMA synchronous=FULL;");
    }
    catch (const SqliteError& e)
    {
        logger().error("Cannot open database " + path + ": " + e.what());
        closeDB();
        return false;
    }

    if (!createTables())
    {
        closeDB();
        return false;
    }
    return true;
}

void SqliteDB::closeDB()
{
    std::lock_guard<std::recursive_mutex> lock(_lock);
    if (!_db)
        return;
    _statements.clear();
    int rc = sqlite3_close_v2(_db);
    if (rc != SQLITE_OK)
        logger().error(std::string("Closing the database failed: ") + sqlite3_errstr(rc));
    _db = nullptr;
}

bool SqliteDB::isOpen() const
{
    std::lock_guard<std::recursive_mutex> lock(_lock);
    return _db != nullptr;
}

bool SqliteDB::createTables()
{
    return true;
}

sqlite3* SqliteDB::getHandle() const
{
    return _db;
}

std::recursive_mutex& SqliteDB::getLock() const
{
    return _lock;
}

SqliteStatement& SqliteDB::cachedStatement(const std::string& sql)
{
    std::unique_ptr<SqliteStatement>& statement = _statements[sql];
    if (!statement)
        statement = std::make_unique<SqliteStatement>(_db, sql);
    else
        statement->reset();
    return *statement;
}

bool SqliteDB::tableExists(const std::string& name) const
{
    SqliteStatement query(_db, "SELECT name FROM main.sqlite_master WHERE type='table' AND name=?;");
    query.bindText(1, name);
    return query.step();
}

} // namespace Nobrel::Misc
