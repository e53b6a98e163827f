#pragma once

#include <string>

namespace Nobrel::Platform {

/// Watches a folder and its whole tree for changes of file names, folder names
/// and file content. Attribute- and time-only changes are not reported.
/// wait() runs on one thread; stop() may be called from any other.
class DirectoryWatcher
{
public:
    enum class WaitResult
    {
        Changed, ///< something changed since watch() or the last Changed
        Stopped, ///< stop() was called
        TimedOut,
        Error,   ///< the watch broke (root removed, ...); call watch() again
    };

    virtual ~DirectoryWatcher();

    /// (Re)starts watching root and every folder below it, without following
    /// symbolic links. False, with the system's error code, when the root itself
    /// cannot be watched.
    virtual bool watch(const std::string& root, int& errorCode) = 0;

    /// Waits for a change or stop(); timeoutMs < 0 waits without limit.
    virtual WaitResult wait(int timeoutMs) = 0;

    /// Wakes a wait() at once, now or later; the watcher stays stopped.
    virtual void stop() = 0;

    /// True when some folder could not be watched because the system's watch
    /// limit was reached; the caller must then rescan on its own.
    virtual bool limitReached() const = 0;
};

} // namespace Nobrel::Platform
