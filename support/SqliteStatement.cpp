/*
 * Wraps a prepared statement from compilation to finalizing and turns SQLite result codes into
 * exceptions. A caller binds values, steps through the rows and reads columns of the current row;
 * reset() must come before new values are bound for another run. Reads by name resolve to a
 * position first and then share the code of the reads by position.
 */
#include "support/SqliteStatement.h"

#include "support/SqliteError.h"

#include <sqlite3.h>

namespace Nobrel::Misc {

SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql)
    : _db(db)
{
    if (!db)
        throw SqliteError(SQLITE_MISUSE, "no database connection");
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &_stmt, nullptr);
    if (rc != SQLITE_OK)
        throw SqliteError::fromHandle(db, rc);
    // SQLite reports success but yields no statement when the text holds only blanks or comments.
    if (!_stmt)
        throw SqliteError(SQLITE_MISUSE, "empty statement");
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(_stmt);
}

int SqliteStatement::exec(sqlite3* db, const std::string& sql)
{
    SqliteStatement statement(db, sql);
    return statement.execute();
}

void SqliteStatement::check(int rc) const
{
    if (rc != SQLITE_OK)
        throw SqliteError::fromHandle(_db, rc);
}

void SqliteStatement::bindText(int index, const std::string& value)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy, so value may go away before the statement
    // is stepped. The explicit length keeps embedded NUL bytes.
    check(sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

void SqliteStatement::bindInt(int index, std::int32_t value)
{
    check(sqlite3_bind_int(_stmt, index, value));
}

void SqliteStatement::bindInt64(int index, std::int64_t value)
{
    check(sqlite3_bind_int64(_stmt, index, value));
}

bool SqliteStatement::step()
{
    int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw SqliteError::fromHandle(_db, rc);
}

void SqliteStatement::reset()
{
    // The error of a failed last step is reported by that step, not here.
    sqlite3_reset(_stmt);
    // sqlite3_reset alone keeps the bound values, which would otherwise carry over into the next
    // run.
    sqlite3_clear_bindings(_stmt);
}

int SqliteStatement::execute()
{
    while (step())
    {
    }
    return sqlite3_changes(_db);
}

// Positions count from 0, unlike parameters. The match is case-sensitive and the first of several
// equal names wins: for columns id, name, id, asking for "id" gives 0.
int SqliteStatement::columnIndex(const std::string& name) const
{
    const int count = sqlite3_column_count(_stmt);
    if (static_cast<int>(_columnNames.size()) != count)
    {
        _columnNames.clear();
        for (int i = 0; i < count; ++i)
        {
            const char* column = sqlite3_column_name(_stmt, i);
            _columnNames.emplace_back(column ? column : "");
        }
    }
    for (int i = 0; i < count; ++i)
    {
        if (_columnNames[static_cast<std::size_t>(i)] == name)
            return i;
    }
    throw SqliteError(SQLITE_ERROR, "no such column in result: " + name);
}

bool SqliteStatement::isNull(int column) const
{
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

std::string SqliteStatement::getText(int column) const
{
    const unsigned char* text = sqlite3_column_text(_stmt, column);
    if (!text)
        return std::string();
    // The length is asked for after the text, because fetching the text may convert the value and
    // change its byte count.
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column));
    return std::string(reinterpret_cast<const char*>(text), bytes);
}

std::int64_t SqliteStatement::getInt64(int column) const
{
    return sqlite3_column_int64(_stmt, column);
}

bool SqliteStatement::isNull(const std::string& name) const
{
    return isNull(columnIndex(name));
}

std::string SqliteStatement::getText(const std::string& name) const
{
    return getText(columnIndex(name));
}

std::int64_t SqliteStatement::getInt64(const std::string& name) const
{
    return getInt64(columnIndex(name));
}

} // namespace Nobrel::Misc
