#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Nobrel::Misc {

/// One prepared statement, finalized when the object goes away. Values go in only
/// through the bind functions, never into the SQL text. Every failure throws
/// SqliteError. Columns are read by name (the statements are "select *") or by
/// position; a NULL reads as 0 or the empty text.
/// Not safe for concurrent use: the caller holds the connection's lock.
class SqliteStatement
{
public:
    /// Prepares sql (one statement) on db.
    SqliteStatement(sqlite3* db, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    /// Runs a statement without parameters to its end; returns the rows it changed.
    static int exec(sqlite3* db, const std::string& sql);

    /// Parameters count from 1.
    void bindText(int index, const std::string& value);
    void bindInt(int index, std::int32_t value);
    void bindInt64(int index, std::int64_t value);

    /// True when a row is ready, false when the statement is done.
    bool step();
    /// Steps to the end; returns the rows changed by this statement.
    int execute();
    /// Back to the start, parameters unbound: ready to run again.
    void reset();

    /// Throws SqliteError when the result has no such column.
    int columnIndex(const std::string& name) const;
    bool isNull(int column) const;
    std::string getText(int column) const;
    std::int64_t getInt64(int column) const;
    bool isNull(const std::string& name) const;
    std::string getText(const std::string& name) const;
    std::int64_t getInt64(const std::string& name) const;

private:
    void check(int rc) const;

    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
    /// The result's column names, read once: each read of one takes the
    /// connection's mutex, and a load reads every column of every row by name.
    mutable std::vector<std::string> _columnNames;
};

} // namespace Nobrel::Misc
