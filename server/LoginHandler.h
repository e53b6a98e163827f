#pragma once

#include "server/HandlerBase.h"

namespace Poco::Net { class IPAddress; }

namespace Nobrel::Server {

/// GET / (LAN discovery), /core/getauthenticationinfo, /core/loginprofile,
/// /core/authenticateprofile and /core/loginguest. These need no session; the
/// logins hand one out in a cookie.
class LoginHandler : public HandlerBase
{
public:
    LoginHandler(ServerContext& context, std::string route);
    ~LoginHandler() override;

    /// Loopback, RFC 1918 private IPv4 ranges, IPv6 unique-local and link-local
    /// (IPv4-mapped addresses count as their IPv4 address).
    static bool isLocalAddress(const Poco::Net::IPAddress& address);

protected:
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    void root(Poco::Net::HTTPServerResponse& response);
    void authenticationInfo(Poco::Net::HTTPServerResponse& response);
    void loginProfile(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void authenticateProfile(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void loginGuest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    /// True when this login must go through the account's secret question.
    bool needsSecret(const AccountConfig& account, Poco::Net::HTTPServerRequest& request) const;
    /// Answers result "1" with a new session cookie for the account.
    void grant(const std::string& account, const std::string& address, Poco::Net::HTTPServerResponse& response);
    /// True (after answering "invalidlogin") while the login brake holds for
    /// this address and account.
    bool braked(const std::string& address, const std::string& account, Poco::Net::HTTPServerResponse& response);
    /// The address the login brake counts for: IPv4 as it is, IPv6 by its /64
    /// network (one subscriber's share, all of it at the guesser's disposal).
    static std::string brakeAddress(Poco::Net::HTTPServerRequest& request);
};

} // namespace Nobrel::Server
