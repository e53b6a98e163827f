#pragma once

struct sqlite3;

namespace Nobrel::Misc {

/// BEGIN (SQLite's default, deferred kind) on construction; COMMIT on commit();
/// ROLLBACK in the destructor when the transaction was not committed, so that an
/// error or exception leaving the scope never leaves the connection inside an
/// open transaction (every later BEGIN on it would fail).
/// Not safe for concurrent use: the caller holds the connection's lock.
class SqliteTransaction
{
public:
    /// Throws SqliteError, also when a transaction is already open on db.
    explicit SqliteTransaction(sqlite3* db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    /// Throws SqliteError. When COMMIT fails SQLite has either rolled back already
    /// (a commit hook refused) or left the transaction open (busy); the destructor
    /// rolls back what is still open.
    void commit();
    /// False once SQLite ended the transaction on its own: some errors (a trigger's
    /// RAISE(ROLLBACK), a full disk, I/O errors) roll the whole transaction back,
    /// after which further statements would run and commit one by one.
    bool isOpen() const;

private:
    sqlite3* _db;
    bool _committed = false;
};

} // namespace Nobrel::Misc
