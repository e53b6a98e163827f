#pragma once

#include <string>

namespace Nobrel::Sync {

struct SyncContext;

/// The server's sync lock: one client at a time runs a cycle against an
/// account. Without a usable login, taking it logs in instead (the next cycle
/// locks).
///
/// Threading: the cycle's thread only.
class ServerLock
{
public:
    explicit ServerLock(SyncContext& context) : _context(context) {}

    /// Takes the lock; false when the server refused it, the login is gone or
    /// the server speaks another protocol version (the pace slows then).
    bool take();
    /// Gives it back; false only when the server could not be asked.
    bool giveBack();
    /// Where this client's uploads go while it holds the lock.
    const std::string& uploadPath() const { return _uploadPath; }

private:
    SyncContext& _context;
    std::string _uploadPath;
};

} // namespace Nobrel::Sync
