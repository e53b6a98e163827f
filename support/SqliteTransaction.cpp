/*
 * Ties a transaction to a scope, using SQLite's autocommit state to tell whether it is still open.
 */
#include "support/SqliteTransaction.h"

#include "support/SqliteError.h"
#include "support/SqliteStatement.h"

#include <Poco/Logger.h>

#include <sqlite3.h>

namespace Nobrel::Misc {

// If BEGIN throws, the destructor does not run, so a transaction already open on db is left alone.
SqliteTransaction::SqliteTransaction(sqlite3* db)
    : _db(db)
{
    SqliteStatement::exec(db, "BEGIN;");
}

SqliteTransaction::~SqliteTransaction()
{
    if (_committed || sqlite3_get_autocommit(_db))
        return;
    int rc = sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        Poco::Logger::get("Sync").error(std::string("ROLLBACK failed: ") + sqlite3_errmsg(_db));
}

void SqliteTransaction::commit()
{
    SqliteStatement::exec(_db, "COMMIT;");
    // Reached only when COMMIT succeeded; otherwise the destructor still sees an uncommitted
    // transaction.
    _committed = true;
}

bool SqliteTransaction::isOpen() const
{
    return !_committed && !sqlite3_get_autocommit(_db);
}

} // namespace Nobrel::Misc
