/*
 * Watches a folder on its own thread and tells the worker that something changed. start() creates
 * the watcher, launches the thread and blocks on _started; process() then loops over registering
 * the watch, waiting on it and calling postChange(). A failed watch is retried, and a reached
 * watch limit adds periodic notifications. stop() sets _stopped, interrupts the wait and joins;
 * the watcher may be released only after that join, since the thread uses the pointer without a
 * lock.
 */
#include "local/FSMonitor.h"

#include "local/DirChangeNotification.h"
#include "platform/Platform.h"
#include "support/Timing.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace Nobrel::Sync {

namespace {

using Clock = std::chrono::steady_clock;
using WaitResult = Platform::DirectoryWatcher::WaitResult;

// Between two failed registrations (a removed sync folder): slow enough not to
// spin a core, short enough to notice the folder coming back.
constexpr int kRetryPauseMs = 1000;

// A loop wait of 0 from an override must not turn the fallback into a spin.
constexpr int kMinRescanIntervalMs = 50;

// Never negative: process() uses -1 for an endless wait, so an overdue rescan has to come out as
// 0.
int msUntil(Clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

} // namespace

FSMonitor::FSMonitor(const std::string& path, Poco::NotificationQueue& queue)
    : _thread("Sync"), _path(path), _queue(queue)
{
}

FSMonitor::~FSMonitor()
{
    if (_threadStarted)
        stop();
}

bool FSMonitor::start()
{
    Poco::Logger& log = Poco::Logger::get("FSMonitor");
    if (_threadStarted)
    {
        log.error("[Nobrel::Sync::FSMonitor::start] Already running for dir [" + _path + "]");
        return false;
    }
    try
    {
        _watcher = Platform::Platform::instance().createDirectoryWatcher();
        if (!_watcher)
        {
            log.error("[Nobrel::Sync::FSMonitor::start] No directory watcher on this platform");
            return false;
        }
        // stop() leaves this true; if it were cleared only after the thread starts, the loop could
        // exit at once.
        _stopped = false;
        _started.reset(); // a previous run leaves it set
        _thread.start(*this);
        // Set only once the launch has succeeded. If it throws, the handlers fall through to
        // dropping the watcher, and stop() has nothing to join.
        _threadStarted = true;
        _started.wait();
        return true;
    }
    catch (const Poco::Exception& e)
    {
        log.error("[Nobrel::Sync::FSMonitor::start] " + e.displayText());
    }
    catch (const std::exception& e)
    {
        log.error(std::string("[Nobrel::Sync::FSMonitor::start] ") + e.what());
    }
    _watcher.reset();
    return false;
}

bool FSMonitor::stop()
{
    Poco::Logger& log = Poco::Logger::get("Sync");
    log.trace("Shutdown FSMonitor Thread");
    // Flag first, then the interrupt, so the loop ends whether it is inside wait() or between two
    // waits.
    _stopped = true;
    if (_watcher)
        _watcher->stop();
    if (_threadStarted)
    {
        _thread.join();
        _threadStarted = false;
    }
    _watcher.reset();
    log.trace("FSMonitor Thread exited");
    return true;
}

void FSMonitor::run()
{
    try
    {
        process();
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::get("FSMonitor").error("[Nobrel::Sync::FSMonitor::run] " + e.displayText());
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("FSMonitor").error(std::string("[Nobrel::Sync::FSMonitor::run] ") + e.what());
    }
    // start() waits for this; it must come even when process() failed early.
    _started.set();
}

void FSMonitor::process()
{
    Poco::Logger& log = Poco::Logger::get("FSMonitor");
    log.trace("FS Win32 Monitor process starting");

    bool watching = false;
    bool signalledStart = false;
    // Changes may have gone unseen while no watch was in place (a failed
    // registration, a broken watch): the first good registration after that
    // posts a notification of its own.
    bool missedChanges = false;
    bool limitLogged = false;
    Clock::time_point nextRescan;

    while (!_stopped)
    {
        if (!watching)
        {
            int errorCode = 0;
            watching = _watcher->watch(_path, errorCode);
            if (!watching)
            {
                log.error("[Nobrel::Sync::FSMonitor::process] Error " + std::to_string(errorCode)
                          + " registering watch handles for dir [" + _path + "]");
                missedChanges = true;
            }
            else if (missedChanges)
            {
                missedChanges = false;
                postChange();
            }
        }
        // Reported after the first attempt, good or bad; waiting for success would block start()
        // for as long as the folder is missing.
        if (!signalledStart)
        {
            _started.set();
            signalledStart = true;
        }

        const bool limited = _watcher->limitReached();
        const int rescanMs = std::max(Timing::current().loopWaitMs, kMinRescanIntervalMs);
        if (limited && !limitLogged)
        {
            log.error("[Nobrel::Sync::FSMonitor::process] The system's limit of watches is reached for dir ["
                      + _path + "]: not every folder is watched, rescanning every " + std::to_string(rescanMs)
                      + " ms instead");
            limitLogged = true;
            postChange();
            nextRescan = Clock::now() + std::chrono::milliseconds(rescanMs);
        }
        else if (!limited)
        {
            limitLogged = false;
        }

        // With a watch in place -1 waits without end. Without one the pause is 1000 ms, and if a
        // rescan is due in 300 ms, the wait is cut to 300.
        int timeoutMs = watching ? -1 : kRetryPauseMs;
        if (limited)
            timeoutMs = timeoutMs < 0 ? msUntil(nextRescan) : std::min(timeoutMs, msUntil(nextRescan));

        const WaitResult result = _watcher->wait(timeoutMs);
        if (result == WaitResult::Stopped)
            break;
        // An error counts as a change because events may have been lost. Dropping the watch makes
        // the next pass register again, and that success posts once more.
        if (result == WaitResult::Changed || result == WaitResult::Error)
        {
            log.trace(">> FS Change Detected >>");
            postChange();
            if (result == WaitResult::Error)
            {
                watching = false;
                missedChanges = true;
            }
        }
        // Checked after changes as well as timeouts, so a steady stream of events cannot hold off
        // the rescan.
        if (limited && Clock::now() >= nextRescan)
        {
            postChange();
            nextRescan = Clock::now() + std::chrono::milliseconds(rescanMs);
        }
    }
    if (!signalledStart)
        _started.set();
}

// The queue takes over the reference to the new notification, so nothing here releases it.
void FSMonitor::postChange()
{
    // Not atomic with the enqueue; at worst one extra notification, one extra scan.
    if (_queue.empty())
        _queue.enqueueNotification(new DirChangeNotification);
}

} // namespace Nobrel::Sync
