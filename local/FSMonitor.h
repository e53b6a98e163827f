#pragma once

#include <Poco/Event.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/DirectoryWatcher.h"

namespace Nobrel::Sync {

/// Wakes the sync worker when something changes in the sync folder: a name
/// created, deleted or moved, or content written, anywhere in the tree. It posts
/// a DirChangeNotification to the worker's change queue unless one is already
/// waiting there; it does not say what changed, the scan finds out.
///
/// When the system's watch limit leaves folders unwatched, the monitor logs it
/// once, posts a notification at once and from then on one every
/// Timing::loopWaitMs (the worker's idle wait), so the worker rescans on that
/// rhythm instead of missing changes in the unwatched folders.
///
/// start() and stop() belong to the owner's thread; the watch runs on a thread
/// of its own named "Sync". No notification is posted after stop() returns.
class FSMonitor : public Poco::Runnable
{
public:
    /// path: the sync folder; queue: the worker's change queue, which must
    /// outlive the monitor.
    FSMonitor(const std::string& path, Poco::NotificationQueue& queue);
    /// Stops the thread when it still runs.
    ~FSMonitor() override;

    FSMonitor(const FSMonitor&) = delete;
    FSMonitor& operator=(const FSMonitor&) = delete;

    /// Starts the thread and returns once its first watch is in place (or has
    /// failed and will be retried), so no change after start() is missed. False
    /// when the watcher or the thread cannot be created, or it already runs.
    bool start();

    /// Interrupts the wait at once and joins the thread. Always true.
    bool stop();

    /// The thread's entry: runs process().
    void run() override;

    /// The watch loop, until stop().
    void process();

private:
    /// Enqueues a DirChangeNotification unless one is already waiting.
    void postChange();

    Poco::Thread _thread;
    bool _threadStarted = false; ///< started and not yet joined
    Poco::Event _started;        ///< auto-reset: the thread is watching
    std::atomic<bool> _stopped{false};
    const std::string _path;
    Poco::NotificationQueue& _queue;
    std::unique_ptr<Platform::DirectoryWatcher> _watcher;
};

} // namespace Nobrel::Sync
