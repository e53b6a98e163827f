/*
 * Counts open connections per client address and in total, and shuts down those that keep the
 * server waiting too long. AdmissionFilter calls admit on the accepting thread, which registers a
 * ConnectionActivity; the serving thread picks it up with attach, reports its phases and body
 * reads on it, and gives it back with release. Meanwhile the watchdog thread calls check every 100
 * ms or so and judges those reports against the limits. _mutex guards the registry and its counts,
 * and is taken before an activity's _waitMutex when both are needed; _watchMutex only serves
 * starting and stopping the watchdog.
 */
#include "server/ConnectionGuard.h"

#include "server/XmlAnswer.h"

#include <Poco/Logger.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

// Does not own the activity. CurrentScope sets it, so that code reading a body can report its
// waits without being handed the connection.
thread_local ConnectionActivity* currentActivity = nullptr;
// Shared by the whole process and set by the guard constructed last, because ReceiveWait knows an
// activity but no guard.
std::atomic<std::int64_t> runningProgressBytes{1024};

int socketKey(const Poco::Net::StreamSocket& socket)
{
    return socket.impl() != nullptr ? static_cast<int>(socket.impl()->sockfd()) : -1;
}

std::string peerKey(const Poco::Net::StreamSocket& socket)
{
    try
    {
        return ConnectionGuard::addressKey(socket.peerAddress().host());
    }
    catch (const Poco::Exception&)
    {
        // Already gone: counted under a key of its own, and soon released.
        return "(unknown)";
    }
}

} // namespace

// --- ConnectionActivity ---------------------------------------------------

ConnectionActivity::ConnectionActivity(const Poco::Net::StreamSocket& socket, std::string addressKey)
    : _key(socketKey(socket)), _impl(socket.impl()), _addressKey(std::move(addressKey)), _phaseStartMs(nowMs())
{
    // When the duplicate cannot be made, _own stays negative: the connection is still counted, but
    // shutting down and peeking are skipped for it.
    if (_key >= 0)
        _own = ::fcntl(_key, F_DUPFD_CLOEXEC, 0);
}

// Until this close the kernel keeps the connection open, even after POCO has closed its own
// descriptor, since both refer to one socket. The last shared pointer to the activity therefore
// decides when it ends.
ConnectionActivity::~ConnectionActivity()
{
    if (_own >= 0)
        ::close(_own);
}

// The steady clock keeps changes of the system time from expiring connections or extending their
// time.
std::int64_t ConnectionActivity::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The start time is stored before the phase, and check reads them the other way round. Otherwise
// the watchdog could see Head with the start of the idle phase, and cut a connection that had been
// idle for 15000 ms under a limit of 10000.
void ConnectionActivity::beginHead()
{
    _phaseStartMs = nowMs();
    _phase = static_cast<int>(Phase::Head);
}

// Clears the counters before entering the phase in which check looks at them, so that a request
// does not inherit the waits of the one before it.
void ConnectionActivity::beginRequest()
{
    {
        std::lock_guard<std::mutex> lock(_waitMutex);
        _receiveSinceMs = 0;
        _waitedMs = 0;
        _bytesSinceProgress = 0;
    }
    _phaseStartMs = nowMs();
    _phase = static_cast<int>(Phase::Request);
}

void ConnectionActivity::beginIdle()
{
    _phaseStartMs = nowMs();
    _phase = static_cast<int>(Phase::Idle);
}

ConnectionActivity::Phase ConnectionActivity::phase() const
{
    return static_cast<Phase>(_phase.load());
}

void ConnectionActivity::receiveStarted()
{
    std::lock_guard<std::mutex> lock(_waitMutex);
    _receiveSinceMs = nowMs();
}

// Adds up waiting time until enough bytes have come. With progressBytes at 1024, a 3000 ms read of
// 600 bytes leaves 3000 ms and 600 bytes; a 4000 ms read of 600 more reaches 1200 bytes, and both
// counters return to 0. A read that ends without bytes adds its time but no progress.
void ConnectionActivity::receiveEnded(std::int64_t bytes, std::int64_t progressBytes)
{
    std::lock_guard<std::mutex> lock(_waitMutex);
    const std::int64_t now = nowMs();
    if (_receiveSinceMs != 0)
        _waitedMs += now - _receiveSinceMs;
    _receiveSinceMs = 0;
    if (bytes > 0)
        _bytesSinceProgress += bytes;
    if (_bytesSinceProgress >= progressBytes)
    {
        _bytesSinceProgress = 0;
        _waitedMs = 0;
    }
}

ConnectionActivity::Expiry ConnectionActivity::expiry() const
{
    return static_cast<Expiry>(_expiry.load());
}

const std::string& ConnectionActivity::addressKey() const
{
    return _addressKey;
}

// --- ConnectionGuard -------------------------------------------------------

ConnectionGuard::ConnectionGuard(const ConnectionLimits& limits) : _limits(limits)
{
    runningProgressBytes = limits.progressBytes;
}

// The watchdog uses this object's members, and destroying a thread that was not joined would end
// the process.
ConnectionGuard::~ConnectionGuard()
{
    stop();
}

const ConnectionLimits& ConnectionGuard::limits() const
{
    return _limits;
}

// Does nothing while a watchdog exists. Clearing _watchStop lets the guard start again after a
// stop.
void ConnectionGuard::start()
{
    std::lock_guard<std::mutex> lock(_watchMutex);
    if (_watchdog.joinable())
        return;
    _watchStop = false;
    _watchdog = std::thread([this] { run(); });
}

void ConnectionGuard::stop()
{
    {
        std::lock_guard<std::mutex> lock(_watchMutex);
        _watchStop = true;
    }
    // The join happens without _watchMutex, because run must take that mutex again before it can
    // leave its loop.
    _watchWake.notify_all();
    if (_watchdog.joinable())
        _watchdog.join();
}

void ConnectionGuard::run()
{
    std::unique_lock<std::mutex> lock(_watchMutex);
    while (!_watchStop)
    {
        _watchWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return _watchStop; });
        if (_watchStop)
            break;
        // The mutex is free during the round, so stop can set its flag at once; the loop condition
        // sees it afterwards.
        lock.unlock();
        check();
        lock.lock();
    }
}

std::string ConnectionGuard::addressKey(const Poco::Net::IPAddress& address)
{
    if (address.family() == Poco::Net::IPAddress::IPv4)
        return address.toString();
    // From here on the address is IPv6, 16 bytes in network order; a mapped one carries its IPv4
    // address in the last 4.
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    if (address.isIPv4Mapped())
        return Poco::Net::IPAddress(bytes + 12, 4).toString();
    // The /64 network: one household or one host has a whole one.
    char text[64];
    // Prints the first 8 bytes, which are 64 bits, with every zero kept, so one network has one
    // spelling. The text takes 16 digits, 3 colons and 5 closing characters, 24 in all.
    std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
    return text;
}

// The caller holds _mutex. Keeps _perAddress in step with _open: each registered connection is
// counted once under its address. It cannot return false when enforceLimits is off.
bool ConnectionGuard::addLocked(const std::shared_ptr<ConnectionActivity>& activity, bool enforceLimits)
{
    const int key = activity->_key;
    if (enforceLimits)
    {
        if (static_cast<int>(_open.size()) >= _limits.maxConnections)
            return false;
        auto it = _perAddress.find(activity->_addressKey);
        // With a limit of 16, the sixteenth connection finds 15 and is let in; the seventeenth
        // finds 16 and is refused.
        if (it != _perAddress.end() && it->second >= _limits.maxPerAddress)
            return false;
    }
    auto [where, added] = _open.emplace(key, activity);
    if (!added)
    {
        // A stale entry of a socket that never reached a thread (the server
        // drops queued connections when it stops): this one replaces it.
        auto count = _perAddress.find(where->second->_addressKey);
        if (count != _perAddress.end() && --count->second <= 0)
            _perAddress.erase(count);
        where->second = activity;
    }
    ++_perAddress[activity->_addressKey];
    return true;
}

bool ConnectionGuard::admit(const Poco::Net::StreamSocket& socket)
{
    // Built before the lock is taken, so the system calls for the address and the duplicate do not
    // hold up the registry. The time for the request head starts here, and includes any wait in
    // the queue.
    auto activity = std::make_shared<ConnectionActivity>(socket, peerKey(socket));
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping)
        return false;
    return addLocked(activity, true);
}

std::shared_ptr<ConnectionActivity> ConnectionGuard::attach(const Poco::Net::StreamSocket& socket)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping)
        return nullptr;
    auto it = _open.find(socketKey(socket));
    // The descriptor number alone is not enough, as it may have been reused; the socket object
    // must match too.
    if (it != _open.end() && it->second->_impl == socket.impl())
    {
        it->second->_attached = true;
        return it->second;
    }
    // Not admitted through the filter (tests that use the connection alone).
    auto activity = std::make_shared<ConnectionActivity>(socket, peerKey(socket));
    activity->_attached = true;
    addLocked(activity, false);
    return activity;
}

void ConnectionGuard::release(const std::shared_ptr<ConnectionActivity>& activity)
{
    if (!activity)
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _open.find(activity->_key);
    // Only the activity still registered is removed. A second release, or one for an entry that
    // was replaced, leaves the counts alone.
    if (it == _open.end() || it->second != activity)
        return;
    _open.erase(it);
    auto count = _perAddress.find(activity->_addressKey);
    if (count != _perAddress.end() && --count->second <= 0)
        _perAddress.erase(count);
}

void ConnectionGuard::shutdownAll()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Set under the same lock as the loop, so a connection is either registered already and shut
    // down here, or turned away by admit or attach.
    _stopping = true;
    for (auto& entry : _open)
    {
        entry.second->_expiry = static_cast<int>(ConnectionActivity::Expiry::Stopping);
        if (entry.second->_own >= 0)
            ::shutdown(entry.second->_own, SHUT_RDWR);
    }
}

bool ConnectionGuard::stopping() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _stopping;
}

void ConnectionGuard::expire(ConnectionActivity& activity, ConnectionActivity::Expiry why)
{
    int none = static_cast<int>(ConnectionActivity::Expiry::None);
    // The first reason stays: an activity already expired is not shut down again.
    if (!activity._expiry.compare_exchange_strong(none, static_cast<int>(why)))
        return;
    // The registry's own descriptor of the socket: POCO's shutdown of a TLS
    // socket would write a TLS alert from this thread while the server thread
    // uses the same session.
    const int how = (why == ConnectionActivity::Expiry::Head && !_limits.secure) ? SHUT_RD : SHUT_RDWR;
    // shutdown acts on the connection and not just on this descriptor, so a read blocked on POCO's
    // descriptor ends as well.
    if (activity._own >= 0)
        ::shutdown(activity._own, how);
}

bool ConnectionGuard::headWaitsInQueue(const ConnectionActivity& activity) const
{
    if (activity._attached || _limits.secure)
        return false; // a TLS head cannot be seen before the handshake
    char head[16384];
    if (activity._own < 0)
        return false;
    // Peeking leaves the bytes for the server thread to read, and not waiting matters because
    // check holds _mutex here. No data, an end of stream and an error all count as no complete
    // head.
    const ssize_t got = ::recv(activity._own, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0)
        return false;
    const std::string_view text(head, static_cast<std::size_t>(got));
    return text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos;
}

void ConnectionGuard::check()
{
    const std::int64_t now = ConnectionActivity::nowMs();
    std::vector<std::pair<std::shared_ptr<ConnectionActivity>, ConnectionActivity::Expiry>> overdue;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& [fd, activity] : _open)
        {
            if (activity->expiry() != ConnectionActivity::Expiry::None)
                continue;
            const auto phase = activity->phase();
            if (phase == ConnectionActivity::Phase::Head)
            {
                // The peek comes second, so it costs a system call only for connections already
                // past their time.
                if (now - activity->_phaseStartMs.load() > _limits.headerTimeout.count() &&
                    !headWaitsInQueue(*activity))
                {
                    expire(*activity, ConnectionActivity::Expiry::Head);
                    overdue.emplace_back(activity, ConnectionActivity::Expiry::Head);
                }
            }
            else if (phase == ConnectionActivity::Phase::Request)
            {
                std::int64_t waited = 0;
                {
                    // Finished reads and the one in progress count together: 6000 ms from before
                    // plus 4500 ms now make 10500, over a limit of 10000. Between reads the result
                    // is 0 but _waitedMs is kept, so the next read goes on from 6000.
                    std::lock_guard<std::mutex> waitLock(activity->_waitMutex);
                    waited = activity->_waitedMs;
                    if (activity->_receiveSinceMs != 0)
                        waited += now - activity->_receiveSinceMs;
                    else
                        waited = 0; // not waiting now: the handler works, or writes
                }
                if (waited > _limits.bodyStallTimeout.count())
                {
                    expire(*activity, ConnectionActivity::Expiry::BodyStall);
                    overdue.emplace_back(activity, ConnectionActivity::Expiry::BodyStall);
                }
            }
        }
    }
    // Logging waits until _mutex is free, so a slow log does not block accepting; the shared
    // pointers keep the activities alive if they are released meanwhile.
    for (const auto& [activity, why] : overdue)
    {
        logger().information("Connection from " + activity->addressKey() +
                             (why == ConnectionActivity::Expiry::Head ? ": request head not complete in time, cut"
                                                                     : ": request body stalled, cut"));
    }
}

int ConnectionGuard::openConnections() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_open.size());
}

int ConnectionGuard::openConnectionsFrom(const std::string& addressKey) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _perAddress.find(addressKey);
    return it == _perAddress.end() ? 0 : it->second;
}

ConnectionActivity* ConnectionGuard::current()
{
    return currentActivity;
}

std::int64_t ConnectionGuard::currentProgressBytes()
{
    return runningProgressBytes.load();
}

// Remembers the previous activity so that scopes can nest. The activity must outlive the scope.
ConnectionGuard::CurrentScope::CurrentScope(ConnectionActivity* activity) : _previous(currentActivity)
{
    currentActivity = activity;
}

ConnectionGuard::CurrentScope::~CurrentScope()
{
    currentActivity = _previous;
}

ConnectionGuard::ReceiveWait::ReceiveWait() : _activity(currentActivity)
{
    if (_activity != nullptr)
        _activity->receiveStarted();
}

// Covers a read that leaves by an exception: the wait is closed with no bytes, so its time still
// counts.
ConnectionGuard::ReceiveWait::~ReceiveWait()
{
    if (!_done)
        done(0);
}

void ConnectionGuard::ReceiveWait::done(std::int64_t bytes)
{
    // Only the first call counts, which lets the destructor run after an explicit done without
    // ending the wait twice.
    if (_done)
        return;
    _done = true;
    if (_activity != nullptr)
        _activity->receiveEnded(bytes, runningProgressBytes.load());
}

// --- AdmissionFilter --------------------------------------------------------

AdmissionFilter::AdmissionFilter(ConnectionGuard& guard) : _guard(guard)
{
}

AdmissionFilter::~AdmissionFilter() = default;

bool AdmissionFilter::accept(const Poco::Net::StreamSocket& socket)
{
    if (_guard.admit(socket))
        return true;
    const std::string key = peerKey(socket);
    logger().warning("Connection from " + key + " refused: too many open connections (" +
                     std::to_string(_guard.openConnectionsFrom(key)) + " from there, " +
                     std::to_string(_guard.openConnections()) + " in all)");
    if (_guard.limits().secure)
        return false;
    // A short answer the socket takes at once (it is fresh: its send buffer is
    // empty); this thread must not wait for a client.
    try
    {
        Poco::Net::StreamSocket refused(socket);
        // The copy shares the underlying socket, so this makes the accepted connection itself
        // non-blocking.
        refused.setBlocking(false);
        static const std::string body = XmlAnswer::command("false", "busy");
        static const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                                          "Retry-After: 5\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                          "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body;
        refused.sendBytes(answer.data(), static_cast<int>(answer.size()));
        refused.shutdownSend();
        // What the client already sent is read, so that closing does not reset
        // the connection before the answer is read.
        char sink[4096];
        // Reads at most 16 * 4096 = 65536 bytes, so a client that keeps sending cannot hold the
        // accepting thread.
        for (int i = 0; i < 16; ++i)
        {
            if (refused.receiveBytes(sink, sizeof sink) <= 0)
                break;
        }
    }
    catch (const Poco::Exception&)
    {
        // Would block or already gone: closed without an answer.
    }
    return false;
}

} // namespace Nobrel::Server
