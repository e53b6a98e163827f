#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Poco::Net {
class IPAddress;
}

namespace Nobrel::Server {

/// How long a client may take, and how many connections it may hold.
struct ConnectionLimits
{
    /// A request head (request line and header fields) must be complete this
    /// long after the connection was accepted, or after the first byte of a
    /// later request on a kept-alive connection.
    std::chrono::milliseconds headerTimeout{10000};
    /// A body being read is dropped when the server has waited this long for
    /// it in total while fewer than progressBytes arrived.
    std::chrono::milliseconds bodyStallTimeout{10000};
    /// What counts as progress of a body.
    std::int64_t progressBytes = 1024;
    /// Open connections (being served or waiting for a thread) per client
    /// address; IPv6 addresses count per /64 network.
    int maxPerAddress = 16;
    /// Open connections in all.
    int maxConnections = 256;
    /// HTTPS: a socket cannot carry a plain-text refusal, and is shut down
    /// both ways.
    bool secure = false;
};

/// What one connection is doing, shared between its server thread and the
/// watchdog: which phase it is in since when, and how long it has waited for
/// body bytes without progress. The server thread calls the begin and receive
/// methods; the watchdog only reads, and may expire the connection.
class ConnectionActivity
{
public:
    enum class Phase
    {
        /// Waiting for a request head to be complete.
        Head,
        /// A handler serves a request (and may read its body).
        Request,
        /// Kept alive between requests (POCO's keep-alive time-out applies).
        Idle,
    };
    enum class Expiry
    {
        None,
        /// The request head did not come in time.
        Head,
        /// The body made no progress.
        BodyStall,
        /// The server is stopping.
        Stopping,
    };

    ConnectionActivity(const Poco::Net::StreamSocket& socket, std::string addressKey);
    virtual ~ConnectionActivity();
    ConnectionActivity(const ConnectionActivity&) = delete;
    ConnectionActivity& operator=(const ConnectionActivity&) = delete;

    void beginHead();
    void beginRequest();
    void beginIdle();
    Phase phase() const;

    /// Around every blocking read of body bytes.
    void receiveStarted();
    void receiveEnded(std::int64_t bytes, std::int64_t progressBytes);

    Expiry expiry() const;
    const std::string& addressKey() const;

private:
    friend class ConnectionGuard;

    static std::int64_t nowMs();

    /// The descriptor the connection's socket had when it was registered:
    /// the registry's key (POCO closes the socket's own descriptor when the
    /// connection's session ends, and the number may then be reused).
    const int _key;
    /// A duplicate of that descriptor, owned here: the watchdog shuts the
    /// connection down through it, so that it never touches POCO's socket
    /// object, nor a number that already belongs to another file.
    int _own = -1;
    /// The socket object, to tell it apart from a later one with the same number.
    const void* _impl;
    const std::string _addressKey;
    std::atomic<int> _phase{static_cast<int>(Phase::Head)};
    std::atomic<std::int64_t> _phaseStartMs;
    std::atomic<int> _expiry{static_cast<int>(Expiry::None)};
    /// A thread serves it (else it waits in the queue).
    std::atomic<bool> _attached{false};

    mutable std::mutex _waitMutex;
    /// Start of the read now blocking; 0 when none.
    std::int64_t _receiveSinceMs = 0;
    /// Time spent in reads since the last progress.
    std::int64_t _waitedMs = 0;
    std::int64_t _bytesSinceProgress = 0;
};

/// The connection limits of the server: admits or refuses each accepted
/// connection by its client's address and the total, keeps a registry of the
/// open ones, and runs a watchdog thread that cuts connections whose request
/// head is not complete in time or whose body stalls. A cut socket is shut
/// down (only for reading on plain HTTP, so that the server thread can still
/// answer 408); the server thread sees its read end and finishes. Safe for
/// concurrent use.
class ConnectionGuard
{
public:
    explicit ConnectionGuard(const ConnectionLimits& limits);
    virtual ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    const ConnectionLimits& limits() const;

    /// Starts and stops the watchdog thread.
    void start();
    void stop();

    /// On the accepting thread: registers the connection, or refuses it (false)
    /// when its address or the server is at its limit.
    bool admit(const Poco::Net::StreamSocket& socket);
    /// On the connection's thread: the activity admit registered (or a new
    /// one); null once the server is stopping.
    std::shared_ptr<ConnectionActivity> attach(const Poco::Net::StreamSocket& socket);
    /// The connection is done; its socket may close.
    void release(const std::shared_ptr<ConnectionActivity>& activity);

    /// Shuts every open connection down (the server is stopping).
    void shutdownAll();
    bool stopping() const;

    /// One round of the watchdog: expires what is overdue.
    void check();

    /// The key connections are counted under: the IPv4 address (also when
    /// IPv4-mapped), or the /64 network of an IPv6 address.
    static std::string addressKey(const Poco::Net::IPAddress& address);

    int openConnections() const;
    int openConnectionsFrom(const std::string& addressKey) const;

    /// The activity of the connection served on this thread, or null.
    static ConnectionActivity* current();
    /// Sets current() for the life of the scope.
    class CurrentScope
    {
    public:
        explicit CurrentScope(ConnectionActivity* activity);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        ConnectionActivity* _previous;
    };
    /// Around a blocking read of body bytes on this thread's connection, for
    /// readers that take the socket directly; does nothing without one.
    class ReceiveWait
    {
    public:
        ReceiveWait();
        ~ReceiveWait();
        ReceiveWait(const ReceiveWait&) = delete;
        ReceiveWait& operator=(const ReceiveWait&) = delete;
        void done(std::int64_t bytes);

    private:
        ConnectionActivity* _activity;
        bool _done = false;
    };
    /// progressBytes of the running server (for ReceiveWait).
    static std::int64_t currentProgressBytes();

private:
    void expire(ConnectionActivity& activity, ConnectionActivity::Expiry why);
    /// A connection still waiting for a thread whose whole head has arrived:
    /// it is not slow, the server is.
    bool headWaitsInQueue(const ConnectionActivity& activity) const;
    void run();
    bool addLocked(const std::shared_ptr<ConnectionActivity>& activity, bool enforceLimits);

    const ConnectionLimits _limits;
    mutable std::mutex _mutex;
    std::map<int, std::shared_ptr<ConnectionActivity>> _open;
    std::map<std::string, int> _perAddress;
    bool _stopping = false;

    std::mutex _watchMutex;
    std::condition_variable _watchWake;
    bool _watchStop = false;
    std::thread _watchdog;
};

/// Refuses connections over the guard's limits right after accept, before
/// they take a thread or a place in the queue. On plain HTTP the refused
/// client gets a short 503 answer when its socket takes it at once.
class AdmissionFilter : public Poco::Net::TCPServerConnectionFilter
{
public:
    explicit AdmissionFilter(ConnectionGuard& guard);
    bool accept(const Poco::Net::StreamSocket& socket) override;

protected:
    ~AdmissionFilter() override;

private:
    ConnectionGuard& _guard;
};

} // namespace Nobrel::Server
