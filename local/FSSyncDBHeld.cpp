// The held deletions of FSSyncDB, and the client identifier a cleared store
// starts again under.
#include "local/FSSyncDB.h"

#include "support/SqliteError.h"
#include "support/SqliteStatement.h"
#include "support/SqliteTransaction.h"

#include <Poco/Logger.h>
#include <Poco/UUIDGenerator.h>

#include <sqlite3.h>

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

} // namespace

// Takes no lock of its own: getConfig and setConfig each lock, and because the lock is recursive
// this can also run inside an operation that already holds it.
bool FSSyncDB::renewClientId()
{
    // With no identifier set there is nothing to replace, so this counts as success and writes
    // nothing.
    if (getConfig("config", "hostname", "").empty())
        return true;
    const std::string id = Poco::UUIDGenerator::defaultGenerator().create().toString();
    logger().information("New client identifier for the cleared records: " + id);
    return setConfig("config", "hostname", id);
}

// All rows go in under one transaction. An error in any row jumps past the commit, so the list is
// committed whole or not at all.
bool FSSyncDB::holdDeletions(const std::vector<HeldDeletion>& deletions)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        SqliteTransaction transaction(db);
        // OR IGNORE is what keeps the user's answer: if a row was held with decision 0 and has
        // since been set to 1, holding the same deletion again with 0 leaves the 1. The old path,
        // size and other columns stay too.
        SqliteStatement insert(db, "INSERT OR IGNORE INTO HELD (OBJID, FULLPATH, TYPE, DIRECTION, DECISION, SIZE, "
                                   "MODIFIED, FRIENDLY) VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
        for (const HeldDeletion& held : deletions)
        {
            insert.bindText(1, held.id.toString());
            // Paths are stored in "/" form and turned back to "\" by getHeldDeletions.
            insert.bindText(2, toForwardSlashes(held.fullPath));
            insert.bindInt(3, held.type);
            insert.bindInt(4, held.direction);
            insert.bindInt(5, held.decision);
            insert.bindInt64(6, held.size);
            insert.bindInt64(7, held.modified);
            insert.bindText(8, held.friendly);
            insert.execute();
            // SQLite refuses new bindings on a statement that has been stepped until it is reset,
            // so the next round depends on this.
            insert.reset();
        }
        transaction.commit();
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

bool FSSyncDB::getHeldDeletions(std::vector<HeldDeletion>& deletions)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        SqliteStatement query(db, "select * from HELD ORDER BY FULLPATH;");
        while (query.step())
        {
            HeldDeletion held;
            // A row whose id cannot be parsed is passed over, and the remaining rows are still
            // read.
            if (!held.id.tryParse(query.getText("OBJID")))
                continue;
            held.fullPath = toBackslashes(query.getText("FULLPATH"));
            held.type = static_cast<int>(query.getInt64("TYPE"));
            held.direction = static_cast<int>(query.getInt64("DIRECTION"));
            held.decision = static_cast<int>(query.getInt64("DECISION"));
            held.size = query.getInt64("SIZE");
            held.modified = query.getInt64("MODIFIED");
            held.friendly = query.getText("FRIENDLY");
            // Appends to what the caller passed in. Rows read before an error stay in the list
            // even though the result is then false.
            deletions.push_back(held);
        }
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

std::int64_t FSSyncDB::countHeldDeletions(int direction)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return -1;
    try
    {
        // The direction is bound twice. With -1 the first test holds for every row, so all are
        // counted; with 1 it fails for every row and only DIRECTION = 1 counts.
        SqliteStatement count(db, "SELECT COUNT(*) FROM HELD WHERE ? < 0 OR DIRECTION = ?;");
        count.bindInt(1, direction);
        count.bindInt(2, direction);
        return count.step() ? count.getInt64(0) : 0;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return -1;
    }
}

bool FSSyncDB::decideHeldDeletions(int decision, int direction)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        // Overwrites earlier answers as well, since the condition looks at the direction and not
        // at the present decision.
        SqliteStatement update(db, "UPDATE HELD SET DECISION = ? WHERE ? < 0 OR DIRECTION = ?;");
        update.bindInt(1, decision);
        update.bindInt(2, direction);
        update.bindInt(3, direction);
        // The number of changed rows is not looked at, so having nothing held in that direction is
        // still a success.
        update.execute();
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

bool FSSyncDB::releaseHeldDeletions(const std::vector<Poco::UUID>& ids)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    // Comes after the connection check, so an empty list gives true only with an open connection,
    // and no transaction is started for it.
    if (ids.empty())
        return true;
    try
    {
        SqliteTransaction transaction(db);
        SqliteStatement remove(db, "DELETE FROM HELD WHERE OBJID = ?;");
        for (const Poco::UUID& id : ids)
        {
            remove.bindText(1, id.toString());
            // An id that is not held deletes no row and is not an error, so callers may pass ids
            // without checking them first.
            remove.execute();
            remove.reset();
        }
        transaction.commit();
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

} // namespace Nobrel::Sync
