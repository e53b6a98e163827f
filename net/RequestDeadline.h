#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Nobrel {

/// The total deadline of one request. A per-read time-out alone lets a server
/// that sends a byte now and then hold a request for ever; here one watchdog
/// thread for the whole process shuts down the connection of a request whose
/// deadline has passed, which wakes a read or write blocked on it (TLS
/// included) with an error. The request then ends as a failed one.
///
/// A transfer earns more time with what it moves, at kMinimumRate; a process
/// that must stop by a given moment sets limitAll, past which nothing runs.
///
/// Thread-safe. Owned by one session (DeadlineSession); the socket it watches
/// is shut down at most once and never closed by the watchdog.
class RequestDeadline
{
public:
    /// Bytes per second a transfer must keep up on average to go on.
    static constexpr std::int64_t kMinimumRate = 16 * 1024;

    explicit RequestDeadline(std::string what);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    /// Arms the deadline total from now (never past the process limit); the
    /// socket watched before is let go.
    void start(Poco::Timespan total);
    /// Watches a connected socket until stop(); shut down at once when the
    /// deadline has passed already.
    void watch(const Poco::Net::StreamSocket& socket);
    /// Allows the time bytes take at kMinimumRate on top of the deadline.
    void allowFor(std::int64_t bytes);
    /// Allows micros more (a transfer held back to the user's rate limit).
    void allowTime(std::int64_t micros);
    /// Disarms and lets the socket go.
    void stop();

    /// Time left before the deadline; zero or less once it has passed.
    Poco::Timespan remaining() const;
    /// The watchdog ended the request at its deadline (since start).
    bool expired() const;

    /// No request runs past latest (the command line's --timeout, a stop);
    /// requests already armed are held to it too.
    static void limitAll(const Poco::Timestamp& latest);
    /// Lifts the process limit.
    static void clearLimit();

private:
    friend class RequestDeadlineWatchdog;
    /// Watchdog thread, its mutex held: shuts the socket down when due.
    bool fireIfDue(const Poco::Timestamp& now);

    const std::string _what;
    bool _armed = false;
    bool _fired = false;
    Poco::Timestamp _deadline;
    std::optional<Poco::Net::StreamSocket> _socket;
};

} // namespace Nobrel
