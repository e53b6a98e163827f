// The items FSSyncDB keeps as set aside (the PROBLEMS table).
#include "local/FSSyncDB.h"

#include "support/SqliteError.h"
#include "support/SqliteStatement.h"
#include "support/SqliteTransaction.h"

#include <Poco/Logger.h>

#include <sqlite3.h>

#include <mutex>
#include <set>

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

// Reads the columns by name from the row the statement currently stands on, so step() must have
// returned true before the call. The path comes back in "\" form, the reverse of what the writers
// below store.
SyncProblem problemFromRow(const SqliteStatement& row)
{
    SyncProblem problem;
    problem.id.tryParse(row.getText("OBJID"));
    problem.kind = static_cast<int>(row.getInt64("KIND"));
    problem.fullPath = toBackslashes(row.getText("FULLPATH"));
    problem.reason = row.getText("REASON");
    problem.attempts = static_cast<int>(row.getInt64("ATTEMPTS"));
    problem.nextRetry = row.getInt64("NEXTRETRY");
    problem.payload = row.getText("PAYLOAD");
    problem.previousStamp = row.getText("PREVIOUSSTAMP");
    return problem;
}

} // namespace

// Tries an update first and inserts only when no row matched, both in one transaction. A problem
// is identified by OBJID and KIND together, so one item can have a separate row for each kind.
bool FSSyncDB::recordProblem(const SyncProblem& problem, bool& isNew)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    // Set before the connection check so that the caller gets a defined value on every return.
    isNew = false;
    if (!db)
        return false;
    try
    {
        SqliteTransaction transaction(db);
        // The count is raised in SQL from the stored value, and problem.attempts is never read.
        // The first call for an item inserts 1, the second makes it 2, the third 3, while path,
        // reason, retry time, payload and stamp take the latest values.
        SqliteStatement update(db, "UPDATE PROBLEMS SET FULLPATH = ?, REASON = ?, ATTEMPTS = ATTEMPTS + 1, "
                                   "NEXTRETRY = ?, PAYLOAD = ?, PREVIOUSSTAMP = ? WHERE OBJID = ? AND KIND = ?;");
        update.bindText(1, toForwardSlashes(problem.fullPath));
        update.bindText(2, problem.reason);
        update.bindInt64(3, problem.nextRetry);
        update.bindText(4, problem.payload);
        update.bindText(5, problem.previousStamp);
        update.bindText(6, problem.id.toString());
        update.bindInt(7, problem.kind);
        // SQLite counts a matched row as changed even when the new values equal the old ones, so 0
        // here means that no such row exists.
        if (update.execute() == 0)
        {
            SqliteStatement insert(db, "INSERT INTO PROBLEMS (OBJID, KIND, FULLPATH, REASON, ATTEMPTS, NEXTRETRY, "
                                       "PAYLOAD, PREVIOUSSTAMP) VALUES (?, ?, ?, ?, 1, ?, ?, ?);");
            insert.bindText(1, problem.id.toString());
            insert.bindInt(2, problem.kind);
            insert.bindText(3, toForwardSlashes(problem.fullPath));
            insert.bindText(4, problem.reason);
            insert.bindInt64(5, problem.nextRetry);
            insert.bindText(6, problem.payload);
            insert.bindText(7, problem.previousStamp);
            insert.execute();
            isNew = true;
        }
        transaction.commit();
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        // The insert may have set the flag before a later step, such as the commit, failed. A row
        // that was not stored must not be reported as new.
        isNew = false;
        return false;
    }
}

bool FSSyncDB::getProblems(std::vector<SyncProblem>& problems, int kind)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        // A negative kind makes the first test true for every row; otherwise only the second one
        // selects. KIND in the ordering gives several problems at one path a fixed sequence.
        SqliteStatement query(db, "select * from PROBLEMS WHERE ? < 0 OR KIND = ? ORDER BY FULLPATH, KIND;");
        query.bindInt(1, kind);
        query.bindInt(2, kind);
        while (query.step())
            problems.push_back(problemFromRow(query));
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

std::int64_t FSSyncDB::countProblems()
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return -1;
    try
    {
        SqliteStatement count(db, "SELECT COUNT(*) FROM PROBLEMS;");
        return count.step() ? count.getInt64(0) : 0;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return -1;
    }
}

// Leaves attempts, reason and payload as they are, so putting off a try does not count as one.
// When no row matches, nothing is created and the result is still true.
bool FSSyncDB::deferProblem(const Poco::UUID& id, int kind, std::int64_t nextRetry, const std::string& previousStamp)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        SqliteStatement update(db, "UPDATE PROBLEMS SET NEXTRETRY = ?, PREVIOUSSTAMP = ? WHERE OBJID = ? AND KIND = ?;");
        update.bindInt64(1, nextRetry);
        update.bindText(2, previousStamp);
        update.bindText(3, id.toString());
        update.bindInt(4, kind);
        update.execute();
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

bool FSSyncDB::clearProblem(const Poco::UUID& id, int kind)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        SqliteStatement remove(db, "DELETE FROM PROBLEMS WHERE OBJID = ? AND KIND = ?;");
        remove.bindText(1, id.toString());
        remove.bindInt(2, kind);
        // Deleting a row that is not there succeeds too, so callers need not know whether the item
        // was ever set aside. Rows of the same item under another kind stay.
        remove.execute();
        return true;
    }
    catch (const SqliteError& e)
    {
        logger().error(e.what());
        return false;
    }
}

// Compares the stored ids with the scanned ones. With A and B stored and B and C scanned, B is
// rewritten, C is inserted and goes to added, and A is deleted only if complete is true. Rows of
// other kinds are not touched.
bool FSSyncDB::replaceNameProblems(const std::vector<SyncProblem>& current, bool complete,
                                   std::vector<SyncProblem>& added)
{
    Guard lock(getLock());
    sqlite3* db = getHandle();
    if (!db)
        return false;
    try
    {
        SqliteTransaction transaction(db);
        // The ids as they were before this call. They must be read before the inserts, or every
        // scanned item would look known and added would stay empty.
        std::set<std::string> known;
        {
            SqliteStatement query(db, "select OBJID from PROBLEMS WHERE KIND = ?;");
            query.bindInt(1, SyncProblem::Name);
            while (query.step())
                known.insert(query.getText(0));
        }
        std::set<std::string> wanted;
        // Replacing also resets a row that was already there: attempts goes back to 1 and the
        // retry time to 0, whereas recordProblem counts upwards.
        SqliteStatement insert(db, "INSERT OR REPLACE INTO PROBLEMS (OBJID, KIND, FULLPATH, REASON, ATTEMPTS, "
                                   "NEXTRETRY, PAYLOAD, PREVIOUSSTAMP) VALUES (?, ?, ?, ?, 1, 0, '', '');");
        for (const SyncProblem& problem : current)
        {
            const std::string id = problem.id.toString();
            // An id that occurs twice in the scan is written and reported once, with the path and
            // reason of its first occurrence.
            if (!wanted.insert(id).second)
                continue;
            insert.bindText(1, id);
            // The kind is fixed here and problem.kind is not consulted, so each row written falls
            // under the same kind that the query and the delete select.
            insert.bindInt(2, SyncProblem::Name);
            insert.bindText(3, toForwardSlashes(problem.fullPath));
            insert.bindText(4, problem.reason);
            insert.execute();
            insert.reset();
            if (known.count(id) == 0)
                added.push_back(problem);
        }
        SqliteStatement remove(db, "DELETE FROM PROBLEMS WHERE OBJID = ? AND KIND = ?;");
        for (const std::string& id : known)
        {
            // A partial scan proves nothing about items it did not reach, so without complete
            // every known row is kept.
            if (!complete || wanted.count(id))
                continue;
            remove.bindText(1, id);
            remove.bindInt(2, SyncProblem::Name);
            remove.execute();
            remove.reset();
        }
        // Inserts and deletions take effect together, so an error on the way does not leave the
        // list half brought up to date.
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
