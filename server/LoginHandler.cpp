/*
 * Answers the routes that work without a session: the start page, the profile name and three kinds
 * of login. Each login reads its form, asks the login brake, and only then checks the password; a
 * failure is reported to the brake, a success goes through grant, which clears the counts, creates
 * the session and sets the cookie. The order matters, because a password checked before the brake
 * would give a guesser an answer while the brake holds. Between password and grant, needsSecret
 * can still divert a profile or guest login to the account's secret question.
 */
#include "server/LoginHandler.h"

#include "server/PasswordHash.h"
#include "server/XmlAnswer.h"
#include "support/Util.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>

#include <cstring>

// Answers (all XML, one record each):
//   GET /                       302 Location <lan url>/ui/core/index.html when a LAN
//                               URL is configured, else 200 with a short page.
//   getauthenticationinfo       <info><profile>MAIN</profile></info>
//   loginprofile                <command><result>1|2|0</result><message>..</message></command>
//                               1: logged in, cookie set; 2: message = the secret
//                               question; 0: message "invalidlogin".
//   authenticateprofile         result 1 (cookie) or 0 "invalidlogin"; never 2 again.
//   loginguest                  result 1 (cookie) or 0 "invalidlogin"; 0 "secretrequired"
//                               when the account's secret question applies (the
//                               guest login has no step to answer it).
// While the login brake holds, the three logins answer 0 "invalidlogin" without
// looking at the password. The main profile's name is answered to anyone: a
// client picks its login (profile or guest) by comparing it with its own before
// it can log in, and the brake, not the name's secrecy, keeps guessing slow.

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

void readForm(Poco::Net::HTTPServerRequest& request, Poco::Net::HTMLForm& form)
{
    // The limits have to be set before load, which does the parsing; set afterwards they would not
    // bound this request.
    form.setFieldLimit(32);
    form.setValueLengthLimit(static_cast<int>(HandlerBase::MAX_FORM_BYTES));
    form.load(request, request.stream());
}

} // namespace

LoginHandler::LoginHandler(ServerContext& context, std::string route) : HandlerBase(context, std::move(route))
{
}

LoginHandler::~LoginHandler() = default;

bool LoginHandler::isLocalAddress(const Poco::Net::IPAddress& address)
{
    Poco::Net::IPAddress ip = address;
    if (ip.family() == Poco::Net::IPAddress::IPv6 && ip.isIPv4Mapped())
    {
        // A mapped address holds its IPv4 address in the last four of its 16 bytes. Unwrapped
        // here, it is judged by the IPv4 ranges below; left as IPv6 it would match none of the
        // IPv6 ranges.
        const auto* bytes = static_cast<const unsigned char*>(ip.addr());
        ip = Poco::Net::IPAddress(bytes + 12, 4);
    }
    if (ip.isLoopback())
        return true;
    const auto* b = static_cast<const unsigned char*>(ip.addr());
    // The mask keeps the upper four bits of the second byte, so after 172 the values 16 to 31
    // pass: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
    if (ip.family() == Poco::Net::IPAddress::IPv4)
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
    // The first test ignores the lowest bit and so takes both 0xFC and 0xFD. The second compares
    // ten bits: after 0xFE a second byte from 0x80 to 0xBF passes, 0xC0 does not.
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

void LoginHandler::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // The first two routes read no form and so come before the checks on the body. The content
    // type is compared as a prefix, so a charset parameter after it is accepted. The last branch
    // takes every route not named above it, so a new route needs its own branch before that one.
    if (_route == "/")
        root(response);
    else if (_route == "/core/getauthenticationinfo")
        authenticationInfo(response);
    else if (request.hasContentLength() && request.getContentLength64() > MAX_FORM_BYTES)
    {
        drainBody(request, response);
        sendXml(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, XmlAnswer::command("0", "toolarge"));
    }
    else if (request.getMethod() == "POST" &&
             request.getContentType().rfind("application/x-www-form-urlencoded", 0) != 0)
    {
        // Only the plain form the client sends; a multipart body would be read whole.
        drainBody(request, response, MAX_FORM_BYTES);
        sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("0", "badrequest"));
    }
    else if (_route == "/core/loginprofile")
        loginProfile(request, response);
    else if (_route == "/core/authenticateprofile")
        authenticateProfile(request, response);
    else
        loginGuest(request, response);
}

void LoginHandler::root(Poco::Net::HTTPServerResponse& response)
{
    const std::string& lan = _context.config().lanUrl;
    if (!lan.empty())
    {
        std::string base = lan;
        // Stripped so that the joined path has a single slash, however many the configured URL
        // ends with.
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        response.redirect(base + "/ui/core/index.html", Poco::Net::HTTPResponse::HTTP_FOUND);
        return;
    }
    std::string page = "<html><body>nobrel-server</body></html>\n";
    sendBytes(response, "text/html", page.data(), page.size());
}

void LoginHandler::authenticationInfo(Poco::Net::HTTPServerResponse& response)
{
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK,
            XmlAnswer().add("info", {{"profile", _context.mainProfile()}}).str());
}

bool LoginHandler::needsSecret(const AccountConfig& account, Poco::Net::HTTPServerRequest& request) const
{
    // An account without a question can never be asked one, not even with alwaysAskSecret set.
    // With a question, that setting makes local clients answer it too; otherwise only clients
    // outside the local ranges must.
    if (account.secretQuestion.empty())
        return false;
    return _context.config().alwaysAskSecret || !isLocalAddress(request.clientAddress().host());
}

std::string LoginHandler::brakeAddress(Poco::Net::HTTPServerRequest& request)
{
    Poco::Net::IPAddress ip = request.clientAddress().host();
    if (ip.family() == Poco::Net::IPAddress::IPv6 && !ip.isIPv4Mapped())
    {
        // The first eight bytes are the network and stay, the last eight are zeroed, so all hosts
        // of one network share one count. The suffix marks the key as a network, not a single
        // host.
        unsigned char bytes[16];
        std::memcpy(bytes, ip.addr(), sizeof bytes);
        std::memset(bytes + 8, 0, 8);
        return Poco::Net::IPAddress(bytes, sizeof bytes).toString() + "/64";
    }
    if (ip.family() == Poco::Net::IPAddress::IPv6)
        ip = Poco::Net::IPAddress(static_cast<const unsigned char*>(ip.addr()) + 12, 4);
    return ip.toString();
}

bool LoginHandler::braked(const std::string& address, const std::string& account,
                          Poco::Net::HTTPServerResponse& response)
{
    // On true the response has already been sent, so the caller must return at once and send
    // nothing more. The answer is the one a wrong password gets, so the client is not told that a
    // brake holds; the log has the remaining time.
    std::chrono::milliseconds wait = _context.loginBrake().refusedFor(address, account);
    if (wait.count() <= 0)
        return false;
    logger().debug("Login from " + address + " refused by the brake for " + std::to_string(wait.count()) + " ms more");
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("0", "invalidlogin"));
    return true;
}

void LoginHandler::grant(const std::string& account, const std::string& address,
                         Poco::Net::HTTPServerResponse& response)
{
    // Clears the counts before the session exists, so they stay cleared even if create then
    // returns an empty id and the client gets a server error without a cookie.
    _context.loginBrake().succeeded(address, account);
    std::string id = _context.sessions().create(account);
    if (id.empty())
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, XmlAnswer::command("0", "servererror"));
        return;
    }
    Poco::Net::HTTPCookie cookie(SessionManager::COOKIE_NAME, id);
    cookie.setPath("/");
    cookie.setHttpOnly(true);
    cookie.setSecure(_context.secure());
    // The cookie has to be in the response before sendXml sends it, since it travels in the
    // headers.
    response.addCookie(cookie);
    logger().information("Login of account " + account);
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("1", ""));
}

void LoginHandler::loginProfile(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    Poco::Net::HTMLForm form;
    readForm(request, form);
    std::string name = form.get("profile", "");
    const std::string address = brakeAddress(request);
    AccountStore* store = _context.account(name);
    // An unknown name is passed on as empty, here and to failed below. The brake's account table
    // thus gets no entries for made-up names, and such attempts count against the address alone.
    if (braked(address, store ? name : "", response))
        return;
    if (!store)
    {
        PasswordHash::burnTime();
        _context.loginBrake().failed(address, "");
        logger().warning("Failed login for unknown profile from " + request.clientAddress().host().toString());
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("0", "invalidlogin"));
        return;
    }
    const AccountConfig& account = store->config();
    // The form's password goes to verify as it came, while loginGuest hashes its own first against
    // the same stored value. This route therefore expects the client to send the SHA-1 text.
    if (!PasswordHash::verify(form.get("password", ""), account.passwordHash))
    {
        _context.loginBrake().failed(address, name);
        logger().warning("Failed login for profile " + name + " from " + request.clientAddress().host().toString());
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("0", "invalidlogin"));
        return;
    }
    // Asked only after the right password, so the question is not shown to someone who merely
    // knows the name. This half-finished login creates no session and reports neither success nor
    // failure to the brake.
    if (needsSecret(account, request))
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("2", account.secretQuestion));
        return;
    }
    grant(account.name, address, response);
}

void LoginHandler::authenticateProfile(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response)
{
    // The request names no profile: the question and the password find it.
    Poco::Net::HTMLForm form;
    readForm(request, form);
    std::string question = form.get("secretqn", "");
    std::string answer = form.get("secretans", "");
    std::string password = form.get("password", "");
    const std::string address = brakeAddress(request);
    // No account is known yet, so this asks about the address alone; the loop asks again for each
    // account whose question matches.
    if (braked(address, "", response))
        return;
    std::string tried;
    for (const auto& account : _context.accounts())
    {
        // The test for an empty question keeps a request without secretqn from matching accounts
        // that have none.
        if (account.secretQuestion.empty() || account.secretQuestion != question)
            continue;
        if (braked(address, account.name, response))
            return;
        // Several accounts may share a question, and each is tried in turn. The first match is
        // remembered, so one request counts as one failure however many accounts it was compared
        // with.
        if (tried.empty())
            tried = account.name;
        if (PasswordHash::verify(password, account.passwordHash) &&
            PasswordHash::verify(answer, account.secretAnswerHash))
        {
            grant(account.name, address, response);
            return;
        }
    }
    if (tried.empty())
        PasswordHash::burnTime();
    // If no question matched, tried is empty and only the address is charged.
    _context.loginBrake().failed(address, tried);
    logger().warning("Failed secret-question login from " + request.clientAddress().host().toString());
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("0", "invalidlogin"));
}

void LoginHandler::loginGuest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    Poco::Net::HTMLForm form;
    readForm(request, form);
    std::string name = form.get("userid", "");
    // The guest login carries the password itself; compare its SHA-1 text like
    // every other login does.
    std::string digest = Util::getSHA1Hash(form.get("password", ""));
    const std::string address = brakeAddress(request);
    AccountStore* store = _context.account(name);
    if (braked(address, store ? name : "", response))
        return;
    if (!store)
    {
        PasswordHash::burnTime();
        _context.loginBrake().failed(address, "");
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("0", "invalidlogin"));
        return;
    }
    const AccountConfig& account = store->config();
    if (!PasswordHash::verify(digest, account.passwordHash))
    {
        _context.loginBrake().failed(address, name);
        logger().warning("Failed guest login for " + name + " from " + request.clientAddress().host().toString());
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("0", "invalidlogin"));
        return;
    }
    if (needsSecret(account, request))
    {
        // This route cannot take an answer to the question, so a right password ends here without
        // a session. The client has to use the profile login instead.
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("0", "secretrequired"));
        return;
    }
    grant(account.name, address, response);
}

} // namespace Nobrel::Server
