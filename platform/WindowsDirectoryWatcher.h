#pragma once

#include "platform/DirectoryWatcher.h"

#include <atomic>
#include <memory>
#include <string>

namespace Nobrel::Platform {

/// ReadDirectoryChangesW on the root with the whole tree watched, through
/// overlapped I/O so that one WaitForMultipleObjects waits for a change and for
/// stop()'s event at once.
///
/// Reported: names created, deleted or renamed (files and folders), sizes and
/// last-write times, so an edit that keeps the size is seen. Setting a file's
/// modification time is reported as well (the system tells it apart from a
/// write no more than the scan does); attributes alone are not.
///
/// ReadDirectoryChangesW rather than FindFirstChangeNotificationW: both watch
/// the same tree, but only the former names what changed. Wine watches a
/// subfolder only once the process has listed it, so watch() lists every
/// folder of the tree and each new folder is listed when it is reported, the
/// way the Linux watcher adds its watches; on Windows those listings are only
/// a walk through the tree. The root itself is checked after every change and
/// at least twice a second: a root deleted, or renamed and replaced, ends the
/// watch with Error, also where the system (or wine) tells nothing of it.
/// Windows has no limit on watches: limitReached() is always false.
///
/// wait() and watch() belong to one thread; stop() and limitReached() may be
/// called from any thread.
class WindowsDirectoryWatcher : public DirectoryWatcher
{
public:
    WindowsDirectoryWatcher();
    ~WindowsDirectoryWatcher() override;
    WindowsDirectoryWatcher(const WindowsDirectoryWatcher&) = delete;
    WindowsDirectoryWatcher& operator=(const WindowsDirectoryWatcher&) = delete;

    bool watch(const std::string& root, int& errorCode) override;
    WaitResult wait(int timeoutMs) override;
    void stop() override;
    bool limitReached() const override;

private:
    enum class State
    {
        Idle,     ///< no watch in place (never watched, or watch() failed)
        Watching,
        Broken,   ///< the root went away or the watch failed; Error until watch()
    };
    /// The system's objects of a watch (kept out of this header).
    struct Io;

    /// Cancels the outstanding read (waiting until the system lets go of the
    /// buffer) and closes the root.
    void closeWatch();
    /// Queues the next read of changes; false when the system refuses it.
    bool arm();
    /// Lists folder and every folder below it that is no link or junction, so
    /// that wine watches them; a stop() cuts a long walk short.
    void listTree(const std::wstring& folder);
    /// Lists each folder that the completed read names as created or renamed into place.
    void listNewFolders(unsigned long bytes);
    /// Whether the root's path still leads to the folder being watched.
    bool rootIsThere();

    std::unique_ptr<Io> _io;
    State _state = State::Idle;
    std::string _root;
    std::atomic<bool> _stopped{false};
};

} // namespace Nobrel::Platform
