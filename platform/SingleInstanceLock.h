#pragma once

#include <cstdint>
#include <string>

namespace Nobrel::Platform {

/// The per-user single-instance lock: on Linux an exclusive lock on a file named
/// after the lock, on Windows a named mutex of the user's session named after that
/// file's path. The system drops it when the holder ends, however it ends, so a
/// crashed instance never blocks the next start. Use from one thread.
class SingleInstanceLock
{
public:
    enum class Result
    {
        Acquired,      ///< this object holds the lock
        HeldElsewhere, ///< another process (or another object) holds it
        Failed         ///< the lock file could not be opened or locked
    };

    /// The lock file is name + ".lock" in the platform's run-time folder, or in
    /// fallbackFolder (created when missing) when the system has none.
    SingleInstanceLock(const std::string& name, const std::string& fallbackFolder);
    /// Releases the lock.
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    /// Tries once, without waiting.
    Result tryLock();
    void unlock();
    bool isLocked() const;
    const std::string& path() const;

    /// Whether some process holds the lock now (tries and releases it at once).
    static bool isHeld(const std::string& name, const std::string& fallbackFolder);

private:
    std::string _path;
    std::string _folder;
    std::intptr_t _handle = -1; ///< the system's handle of the lock, -1 when none is held
};

} // namespace Nobrel::Platform
