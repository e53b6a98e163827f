#pragma once

#include "platform/DirectoryWatcher.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Nobrel::Platform {

/// inotify with one watch per folder, added as folders appear; an eventfd lets
/// stop() interrupt the wait.
///
/// Reported: names created, deleted or moved, and content written (IN_MODIFY,
/// IN_CLOSE_WRITE), so an edit that keeps the size is seen. Not reported: times,
/// attributes, opens and reads. Symbolic links below the root are never followed;
/// the root itself may be a link (the user chose that path).
///
/// wait() and watch() belong to one thread; stop() and limitReached() may be
/// called from any thread.
class LinuxDirectoryWatcher : public DirectoryWatcher
{
public:
    /// maxWatches > 0 caps the number of watches below the system's limit, as if
    /// the system refused more (a test seam for the limit fallback); 0 leaves
    /// only the system's limit.
    explicit LinuxDirectoryWatcher(std::size_t maxWatches = 0);
    ~LinuxDirectoryWatcher() override;

    LinuxDirectoryWatcher(const LinuxDirectoryWatcher&) = delete;
    LinuxDirectoryWatcher& operator=(const LinuxDirectoryWatcher&) = delete;

    bool watch(const std::string& root, int& errorCode) override;
    WaitResult wait(int timeoutMs) override;
    void stop() override;
    bool limitReached() const override;

private:
    enum class State
    {
        Idle,     ///< no watch in place (never watched, or watch() failed)
        Watching,
        Broken,   ///< the root went away; wait() reports Error until watch()
    };

    /// Drops every watch and the inotify instance.
    void closeWatches();
    /// Watches folder and every folder below it that is not a symbolic link.
    /// Folders that vanish or cannot be read meanwhile are skipped; a stop()
    /// cuts a long walk short.
    void addTree(const std::string& folder);
    /// One watch; its descriptor, or -1 with errno when the folder cannot be
    /// watched (limit, gone, a link, not a folder).
    int addWatch(const std::string& folder, bool isRoot);
    /// Removes the watches of folder and of everything below it (moved away).
    void removeTree(const std::string& folder);
    /// Reads every queued event; sets changed, and the state on a broken root.
    void readEvents(bool& changed);

    const std::size_t _maxWatches;
    int _stopFd = -1;
    int _inotifyFd = -1;
    int _rootWd = -1;
    State _state = State::Idle;
    std::string _root;
    std::unordered_map<int, std::string> _folders; ///< watch descriptor -> folder path
    std::atomic<bool> _stopped{false};
    std::atomic<bool> _limitReached{false};
};

} // namespace Nobrel::Platform
