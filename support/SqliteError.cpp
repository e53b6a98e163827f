/*
 * Carries an SQLite result code together with its message text as an exception.
 */
#include "support/SqliteError.h"

#include <sqlite3.h>

namespace Nobrel::Misc {

SqliteError::SqliteError(int code, const std::string& message)
    : std::runtime_error(message)
    , _code(code)
{
}

SqliteError::~SqliteError() = default;

SqliteError SqliteError::fromHandle(sqlite3* db, int code)
{
    // Later calls on the connection overwrite its text, so build the error before making another.
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return SqliteError(code, text ? text : "unknown SQLite error");
}

int SqliteError::code() const
{
    return _code;
}

} // namespace Nobrel::Misc
