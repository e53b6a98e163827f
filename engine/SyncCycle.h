#pragma once

#include "engine/SyncProblems.h"

#include <memory>
#include <string>

namespace Nobrel::Sync {

class RefreshLockActivity;
struct Delta;
struct SyncContext;

/// One sync against the server: lock, receive the server's changes (delta →
/// downloads → apply), try again what waited, send the local changes (begin →
/// uploads → end transaction), unlock. Each step takes what it needs and
/// returns a value for the next; nothing of a cycle outlives it but what the
/// context keeps (the login, the pace, the error shown) and the database.
///
/// Threading: the worker thread (or a test) only; one cycle at a time.
class SyncCycle
{
public:
    explicit SyncCycle(SyncContext& context);
    ~SyncCycle();

    SyncCycle(const SyncCycle&) = delete;
    SyncCycle& operator=(const SyncCycle&) = delete;

    /// One sync. True when the server's changes were received and applied
    /// (local changes may still have been kept back); false when the lock
    /// could not be had or receiving failed. An exception that escapes a step
    /// leaves after the lock was given back.
    bool run();
    /// The cycle went as far as sending (the worker's pace counts from there).
    bool sentToServer() const { return _sent; }

private:
    /// The delta, its downloads, applied to the folder and the store; delta is
    /// left with the records that still wait (none once applied).
    bool receive(Delta& delta);
    /// A transaction for the local changes: begin → uploads → end transaction.
    void send(const std::string& uploadPath);
    void loginAttempt();
    void startRefreshLock();
    void stopRefreshLock();
    void status(const std::string& text);
    bool stopping() const;

    SyncContext& _context;
    SyncProblems _problems;
    std::unique_ptr<RefreshLockActivity> _refreshLock;
    bool _sent = false;
};

} // namespace Nobrel::Sync
