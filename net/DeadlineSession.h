#pragma once

#include "net/RequestDeadline.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <string>

namespace Nobrel {

/// What a caller of a session needs of its deadline.
class DeadlineAware
{
public:
    virtual ~DeadlineAware() = default;
    virtual RequestDeadline& deadline() = 0;

    /// The deadline of a session made by NobrelConnector::createSession; null
    /// for any other session.
    static RequestDeadline* of(Poco::Net::HTTPClientSession& session)
    {
        auto* aware = dynamic_cast<DeadlineAware*>(&session);
        return aware ? &aware->deadline() : nullptr;
    }
};

/// An HTTP or HTTPS client session whose every request has a total deadline:
/// armed when the request is sent (the session's time-out, unless
/// setTotalDeadline gave another), held until the next request or the end of
/// the session. The connection is watched from the moment it is made, and a
/// connection is never begun after the deadline.
template <class Session>
class DeadlineSession : public Session, public DeadlineAware
{
public:
    template <class... Args>
    explicit DeadlineSession(Args&&... args) : Session(std::forward<Args>(args)...), _deadline(describe())
    {
    }

    ~DeadlineSession() override { _deadline.stop(); }

    RequestDeadline& deadline() override { return _deadline; }

    /// The total for the following requests (zero: the session's time-out).
    void setTotalDeadline(Poco::Timespan total) { _total = total; }

    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override
    {
        // Let go of the last request's connection before the session may close it.
        _deadline.stop();
        _deadline.start(_total.totalMicroseconds() > 0 ? _total : this->getTimeout());
        return Session::sendRequest(request);
    }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        const Poco::Timespan left = _deadline.remaining();
        if (left.totalMicroseconds() <= 0)
            throw Poco::TimeoutException("No time left to connect to " + describe());
        const Poco::Timespan timeout = this->getTimeout();
        this->setTimeout(std::min(timeout, left), timeout, timeout);
        Session::connect(address);
        _deadline.watch(this->socket());
    }

private:
    std::string describe() const { return "A request to " + this->getHost() + ":" + std::to_string(this->getPort()); }

    RequestDeadline _deadline;
    Poco::Timespan _total;
};

} // namespace Nobrel
