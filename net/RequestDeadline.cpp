/*
 * Ends overdue requests by shutting down their sockets from a background thread. Each armed
 * RequestDeadline puts its own address into the watchdog's set; the thread sleeps until the
 * earliest deadline that has a socket, fires what is due and works out the next sleep. One mutex
 * guards the set, the process limit and the changing fields of every RequestDeadline, so the
 * owner's calls and the thread never overlap. An owner calls start(), then watch() once connected,
 * may earn time with allowFor() or allowTime(), and ends with stop().
 */
#include "net/RequestDeadline.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/SecureStreamSocketImpl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace Nobrel {

/// The one thread that ends requests at their deadlines. Started with the
/// first armed deadline, joined when the process ends.
class RequestDeadlineWatchdog
{
public:
    static RequestDeadlineWatchdog& instance()
    {
        static RequestDeadlineWatchdog watchdog;
        return watchdog;
    }

    ~RequestDeadlineWatchdog()
    {
        {
            // The flag changes under the mutex so that run() cannot test it, miss the notification
            // and then sleep for good. The lock is released before the join, because run() needs
            // it to leave its wait.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
    }

    /// The deadline for one that starts now with total, under mutex.
    Poco::Timestamp capped(const Poco::Timestamp& deadline) const
    {
        return limit && *limit < deadline ? *limit : deadline;
    }

    /// Under mutex.
    void arm(RequestDeadline* deadline)
    {
        armed.insert(deadline);
        // The new thread blocks on the mutex its starter still holds, so it first sees the set
        // once start() has finished.
        if (!thread.joinable())
            thread = std::thread([this] { run(); });
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::set<RequestDeadline*> armed;
    std::optional<Poco::Timestamp> limit;

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping)
        {
            const Poco::Timestamp now;
            std::optional<Poco::Timestamp> next;
            for (RequestDeadline* deadline : armed)
            {
                // A fired deadline stays in the set until stop(), and one without a socket has
                // nothing to shut down. Both are left out of the sleep time; watch() wakes the
                // thread when a socket arrives.
                if (deadline->fireIfDue(now) || deadline->_fired || !deadline->_socket)
                    continue;
                // With deadlines 5 s and 2 s away, next ends as the one 2 s away. Early or
                // spurious wake-ups do no harm, since each pass starts afresh from the clock.
                if (!next || deadline->_deadline < *next)
                    next = deadline->_deadline;
            }
            if (next)
                changed.wait_for(lock, std::chrono::microseconds(std::max<Poco::Timestamp::TimeDiff>(*next - now, 0)));
            else
                changed.wait(lock);
        }
    }

    bool stopping = false;
    std::thread thread;
};

RequestDeadline::RequestDeadline(std::string what) : _what(std::move(what)) {}

RequestDeadline::~RequestDeadline()
{
    stop();
}

void RequestDeadline::start(Poco::Timespan total)
{
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    // Dropping the old socket before re-arming keeps the new deadline from firing on the previous
    // connection.
    _socket.reset();
    _fired = false;
    _armed = true;
    _deadline = watchdog.capped(Poco::Timestamp() + total);
    watchdog.arm(this);
}

void RequestDeadline::watch(const Poco::Net::StreamSocket& socket)
{
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    if (!_armed)
        return;
    // The Poco socket is a counted handle, so this copy keeps the implementation alive for the
    // watchdog even if the owner drops its own.
    _socket = socket;
    if (!fireIfDue(Poco::Timestamp()))
        watchdog.changed.notify_all();
}

void RequestDeadline::allowFor(std::int64_t bytes)
{
    if (bytes <= 0)
        return;
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    if (!_armed || _fired)
        return;
    // Whole seconds and the remainder are converted apart, which keeps the products smaller than
    // bytes times resolution. For 40960 bytes: 2 s, plus 8192 * 1000000 / 16384 = 500000
    // microseconds, so 2.5 s.
    const Poco::Timestamp::TimeDiff extra =
        bytes / kMinimumRate * Poco::Timestamp::resolution() + bytes % kMinimumRate * Poco::Timestamp::resolution() / kMinimumRate;
    // No wake-up is needed for a later deadline: the thread wakes at the old time, finds nothing
    // due and sleeps again.
    _deadline = watchdog.capped(_deadline + extra);
}

void RequestDeadline::allowTime(std::int64_t micros)
{
    if (micros <= 0)
        return;
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    if (!_armed || _fired)
        return;
    _deadline = watchdog.capped(_deadline + micros);
}

void RequestDeadline::stop()
{
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    // The set holds raw pointers, so this must happen before the object goes. Once the mutex is
    // released the thread can no longer reach it. _fired is kept, so expired() still answers after
    // stop().
    watchdog.armed.erase(this);
    _armed = false;
    _socket.reset();
}

Poco::Timespan RequestDeadline::remaining() const
{
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    return _armed ? Poco::Timespan(_deadline - Poco::Timestamp()) : Poco::Timespan(0);
}

bool RequestDeadline::expired() const
{
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    return _fired;
}

void RequestDeadline::limitAll(const Poco::Timestamp& latest)
{
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    watchdog.limit = latest;
    // This only shortens: with 30 s left and a limit 10 s away, 10 s remain, while a deadline 5 s
    // away stays. The thread must be woken because it may be sleeping towards a later moment.
    for (RequestDeadline* deadline : watchdog.armed)
        deadline->_deadline = watchdog.capped(deadline->_deadline);
    watchdog.changed.notify_all();
}

void RequestDeadline::clearLimit()
{
    RequestDeadlineWatchdog& watchdog = RequestDeadlineWatchdog::instance();
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    // Deadlines already shortened keep their value; only later starts and allowances are free of
    // the limit.
    watchdog.limit.reset();
}

bool RequestDeadline::fireIfDue(const Poco::Timestamp& now)
{
    if (!_armed || _fired || !_socket || now < _deadline)
        return false;
    // Set before the shutdown, so a throwing shutdown is not tried again. An owner woken by the
    // error must wait for the mutex in expired(), and then sees true.
    _fired = true;
    // Debug only: a session kept between requests is shut down here too once
    // its last request is done; the owner of a request it cuts says so.
    Poco::Logger::get("root").debug("Nobrel::RequestDeadline : " + _what + " reached its deadline; connection shut down");
    try
    {
        // Only the TCP connection is shut down: an orderly TLS shutdown would
        // race with the read blocked in the owner's thread, and closing the
        // descriptor would let another connection take its number.
        Poco::Net::SocketImpl* impl = _socket->impl();
        if (auto* secure = dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(impl))
            secure->abort();
        else
            impl->shutdown();
    }
    catch (const Poco::Exception& e)
    {
        // Already closed by its owner: nothing left to end.
        Poco::Logger::get("root").debug("Nobrel::RequestDeadline : " + e.displayText());
    }
    return true;
}

} // namespace Nobrel
