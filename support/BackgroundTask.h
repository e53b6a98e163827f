#pragma once

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace Nobrel::Misc {

/// One run of a body on a thread of its own, which is always joined before the
/// task goes or runs again. An activity on a pooled thread reports "not running"
/// before it has let go of its own state, so whoever destroys it on that word
/// may pull the state from under the thread; a joined thread has let go of
/// everything.
///
/// start, stop, wait and isRunning may be called from any thread; the body
/// reads isStopped.
class BackgroundTask : private Poco::Runnable
{
public:
    /// threadName shows in log lines.
    BackgroundTask(std::string threadName, std::function<void()> body);
    /// Stops a running body and joins its thread.
    ~BackgroundTask() override;
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    /// Runs the body once on a new thread (joining a finished earlier run first).
    /// True when it runs; false when it is running already or no thread could
    /// be had (the caller logs that).
    bool start();
    /// Asks the body to end (isStopped), without waiting.
    void requestStop() { _stopped = true; }
    /// Asks the body to end and joins the thread.
    void stop();
    /// Joins the thread of a started body.
    void wait();
    /// True from start until the body has returned.
    bool isRunning() const { return _running; }
    /// True once stop was asked for, until the next start.
    bool isStopped() const { return _stopped; }

private:
    void run() override;

    const std::string _threadName;
    const std::function<void()> _body;
    /// Serialises start, stop and wait: one thread joins at a time.
    std::mutex _mutex;
    Poco::Thread _thread;
    bool _started = false;
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopped{false};
};

} // namespace Nobrel::Misc
