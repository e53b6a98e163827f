#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace Nobrel::Misc {

class SqliteStatement;

/// Holds one SQLite connection and the one recursive lock that serialises every
/// use of it. Subclasses create their schema in createTables(), which openDB calls
/// after each open, and take getLock() around every statement they run.
/// Safe for concurrent use under that rule.
class SqliteDB
{
public:
    SqliteDB();
    /// Closes the connection.
    virtual ~SqliteDB();
    SqliteDB(const SqliteDB&) = delete;
    SqliteDB& operator=(const SqliteDB&) = delete;

    /// Opens the database file at path, creating it when missing, after closing any
    /// connection this object held. second is not used (callers pass an empty text);
    /// it stays for the interface's sake. False, with the error logged on logger
    /// "Sync" and no connection kept, when the file cannot be opened, is not a
    /// database, or createTables() refuses it.
    bool openDB(const std::string& path, const std::string& second);
    /// Closes the connection; harmless when there is none.
    void closeDB();
    bool isOpen() const;

protected:
    /// Called by openDB with the connection open and the lock held. A false result
    /// makes openDB close the connection again and fail. The default accepts any file.
    virtual bool createTables();

    /// Null while closed. Use it only while holding getLock().
    sqlite3* getHandle() const;
    std::recursive_mutex& getLock() const;
    /// A statement prepared once for the connection's life, for those run once
    /// per record: returned reset and without bindings. Reset it after use, so
    /// that no read stays open. Use it only while holding getLock(); throws
    /// SqliteError.
    SqliteStatement& cachedStatement(const std::string& sql);

    /// True when a table of that name exists in the main database (temporary
    /// tables do not count). Throws SqliteError.
    bool tableExists(const std::string& name) const;

private:
    sqlite3* _db = nullptr;
    std::map<std::string, std::unique_ptr<SqliteStatement>> _statements;
    mutable std::recursive_mutex _lock;
};

} // namespace Nobrel::Misc
