#pragma once

#include <stdexcept>
#include <string>

struct sqlite3;

namespace Nobrel::Misc {

/// A failed SQLite call: its result code and SQLite's own message (what()).
/// Thrown by SqliteStatement and SqliteTransaction; the database operations built
/// on them catch it, log what() and return their failure value, so it never
/// leaves a database class.
class SqliteError : public std::runtime_error
{
public:
    SqliteError(int code, const std::string& message);
    ~SqliteError() override;

    /// The error of the connection's last failed call (sqlite3_errmsg).
    static SqliteError fromHandle(sqlite3* db, int code);

    int code() const;

private:
    int _code;
};

} // namespace Nobrel::Misc
