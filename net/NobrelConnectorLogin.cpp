// The login half of NobrelConnector: LAN detection, authentication info, the
// profile, guest and secret-question logins.
#include "net/NobrelConnector.h"

#include "net/BoundedReader.h"
#include "net/DeadlineSession.h"
#include "net/LanRedirect.h"
#include "net/NobrelXmlHandler.h"
#include "net/NobrelXmlParser.h"
#include "net/QueryEncoding.h"
#include "support/Timing.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>

namespace Nobrel {

namespace {

// Login answers are one short record; the start page is not read at all.
const std::size_t kLoginAnswerBytes = 64 * 1024;
// detectLan reads the start page to its end under this bound and drops the text; only the status
// and the Location header count there.
const std::size_t kStartPageBytes = 1024 * 1024;

Poco::Logger& rootLogger()
{
    return Poco::Logger::get("root");
}

/// Runs read, an answer's reading; when the session's deadline cut the answer
/// short, that is the error, not the malformed rest.
template <class Read>
void withinDeadline(Poco::Net::HTTPClientSession& session, const std::string& uri, Read read)
{
    // Only Poco exceptions are looked at here; anything else read throws passes through unchanged.
    try
    {
        read();
    }
    catch (const Poco::Exception&)
    {
        // The lookup can give null for a session that carries no deadline; the original error then
        // stands.
        const RequestDeadline* deadline = DeadlineAware::of(session);
        if (deadline && deadline->expired())
            throw Poco::TimeoutException("The answer to " + uri + " did not arrive within its deadline");
        // The bare throw keeps the exception's own type and text for the caller's log.
        throw;
    }
}

// Code and reason for the trace log: status 302 with the reason "Found" gives "302 Found".
std::string statusLine(const Poco::Net::HTTPResponse& response)
{
    return std::to_string(static_cast<int>(response.getStatus())) + " " + response.getReason();
}

} // namespace

// Runs the steps in a fixed order: detectLan settles the address that getBaseUrl gives,
// getAuthenticationInfo decides between guest and profile login, and the chosen login updates the
// state. The result tells about this attempt alone, while isLoggedIn() can still be true from an
// earlier one if the attempt broke off before an answer was read.
bool NobrelConnector::Authenticate(bool forceGuest)
{
    Poco::Logger& logger = rootLogger();
    logger.trace("Nobrel::NobrelConnector::Authenticate");
    if (!_settings)
    {
        logger.error("No configuration data loaded. Authentication cannot be performed");
        return false;
    }
    // The count covers one attempt. Without this reset, an attempt cut off by an exception in the
    // middle of the questions would leave fewer answers for the next.
    _secretQuestionAnswers = 0;
    try
    {
        // Must come before the other requests, which all go to the address chosen here. Its Poco
        // exceptions are not caught inside and end the attempt in the catch below.
        detectLan();
        bool isGuest = false;
        if (!getAuthenticationInfo(isGuest))
            return false;
        // forceGuest wins even when the configured profile is the server's main one.
        if (forceGuest || isGuest)
            return doGuestLogin();

        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(Timing::current().connectorTimeoutSec);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, "/core/loginprofile");
        // The profile can hold characters such as "&" that would split the form, so it is encoded;
        // a digest made by sha1Hex is hexadecimal digits only and goes in as it is.
        const std::string body = "profile=" + encodeQueryValue(settings().profile) +
                                 "&safemode=0&autologin=0" + "&password=" + passwordDigest();
        logger.trace(getBaseUrl() + "/core/loginprofile");
        sendForm(*session, request, body);
        // The answer is read from the same session the form went out on, so session has to live
        // until this call returns.
        return parseLoginResponse(*session);
    }
    catch (const Poco::Exception& e)
    {
        logger.error(e.displayText());
    }
    return false;
}

void NobrelConnector::detectLan()
{
    Poco::Logger& logger = rootLogger();
    logger.trace("Nobrel::NobrelConnector::detectLan");
    // Cleared before openSession, so that the probe goes to the configured URL and not to a LAN
    // address found by an earlier attempt.
    _useLanUrl = false;

    std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(Timing::current().connectorTimeoutSec);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session->receiveResponse(response);
    // The body is read before the status is looked at, so an oversized or cut start page ends
    // detection with an exception even when the redirect itself was usable.
    withinDeadline(*session, "/", [&] { BoundedReader::readAll(body, kStartPageBytes, "The start page"); });

    // Only status 302 with a Location counts; another redirect status leaves the configured URL in
    // use.
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_FOUND || !response.has("Location"))
        return;
    std::string location = response.get("Location");
    logger.trace("Nobrel::NobrelConnector::detectLan : Redirect Location " + location);
    // Cuts the start page's path and all that follows it, leaving scheme, host and port. A
    // Location without that path is kept whole. A relative "/ui/core/index.html" is found at
    // position 0, becomes empty and is dropped below.
    const std::string::size_type start = location.find("/ui/core/index.html");
    if (start != std::string::npos)
        location.erase(start);
    logger.trace("Nobrel::NobrelConnector::detectLan : Redirect Location " + location);
    if (location.empty())
        return;
    // The login follows the redirect: a server must not send it in clear or
    // off the local network.
    const std::string refusal = LanRedirect::refusal(settings().url, location);
    // A non-empty text is the reason for refusing. _useLanUrl is still false from the start of the
    // method, so returning is enough to stay with the configured URL.
    if (!refusal.empty())
    {
        logger.error("Nobrel::NobrelConnector::detectLan : Redirect to " + location + " refused: " + refusal +
                     "; the configured URL is used");
        return;
    }
    {
        // Flag and address change together, and only after the check above; from here on new
        // sessions go to the LAN address.
        _useLanUrl = true;
        _lanUrl = location;
    }
}

// isGuest is written only when the result is true; on false it keeps the caller's value. Poco
// exceptions are caught here and become false.
bool NobrelConnector::getAuthenticationInfo(bool& isGuest)
{
    Poco::Logger& logger = rootLogger();
    try
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(Timing::current().connectorTimeoutSec);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        prepareGetRequest(request, "/core/getauthenticationinfo");
        logger.trace(getBaseUrl() + "/core/getauthenticationinfo");
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        logger.trace(statusLine(response));

        NobrelXmlHandler handler("info");
        withinDeadline(*session, "/core/getauthenticationinfo",
                       [&] { NobrelXmlParser::parse(handler, body, kLoginAnswerBytes); });
        handler.logRecords();
        const RecordList records = handler.getRecords();
        // No record at all fails here too, which also guards the front() below.
        if (records.size() != 1)
        {
            logger.error("Unexpected XML response for getauthenticationinfo. More than the expected records received!");
            handler.logRecords();
            return false;
        }
        const std::string serverProfile = recordValue(records.front(), "profile");
        const std::string profile = settings().profile;
        logger.trace("Main Profile is " + serverProfile + "Provided User is " + profile);
        // The comparison is exact: "Anna" on the server and "anna" in the settings make a guest.
        isGuest = serverProfile != profile;
        return true;
    }
    catch (const Poco::Exception& e)
    {
        logger.error("Nobrel::NobrelConnector::getAuthenticationInfo: Caught Exception " + e.displayText());
    }
    return false;
}

// Unlike the profile login, this sends the password itself, not its digest. It reads its own
// answer instead of using parseLoginResponse, as no secret question is handled here.
bool NobrelConnector::doGuestLogin()
{
    Poco::Logger& logger = rootLogger();
    try
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(Timing::current().connectorTimeoutSec);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, "/core/loginguest");
        logger.trace(getBaseUrl() + "/core/loginguest");
        // A stored digest cannot stand in for the password, so an account that has only the digest
        // stops here before anything is sent, with the login state unchanged.
        if (settings().password.empty())
        {
            logger.error("Cannot find plain text key for Guest Login");
            return false;
        }
        const std::string body = "userid=" + encodeQueryValue(settings().profile) +
                                 "&password=" + encodeQueryValue(settings().password);
        sendForm(*session, request, body);

        Poco::Net::HTTPResponse response;
        std::istream& answer = session->receiveResponse(response);
        logger.trace(statusLine(response));
        NobrelXmlHandler handler("command");
        withinDeadline(*session, "/core/loginguest",
                       [&] { NobrelXmlParser::parse(handler, answer, kLoginAnswerBytes); });
        handler.logRecords();
        const RecordList records = handler.getRecords();
        // Exactly one record is needed; with none, front() below would be undefined. This exit
        // leaves both login flags as they were.
        if (records.size() != 1)
        {
            logger.error("Unexpected XML response for loginguest. More than the expected records received!");
            handler.logRecords();
            return false;
        }
        const std::string result = recordValue(records.front(), "result");
        if (result == "1")
        {
            logger.trace("Guest Login successful!");
            _loggedIn = true;
            _loginFailed = false;
            // The cookies come from the response's headers and replace those of the previous
            // login.
            _sessionCookies.clear();
            response.getCookies(_sessionCookies);
            return true;
        }
        logger.error("Guest Login failed. " + std::string(" result=") + result + " message: " +
                     recordValue(records.front(), "message"));
        // A refusal also ends an earlier login: addSessionCookies then leaves requests untouched,
        // although the old cookies stay stored.
        _loggedIn = false;
        _loginFailed = true;
        return false;
    }
    catch (const Poco::Exception& e)
    {
        logger.error(e.displayText());
    }
    // After an exception both flags keep their earlier values, so only the return value tells how
    // this attempt went.
    return false;
}

// Works in turns with doRemoteLogin: result "1" logs in, "2" asks the secret question, which sends
// a new request and comes back here with its session, and anything else is a refusal. The depth is
// bounded by _secretQuestionAnswers.
bool NobrelConnector::parseLoginResponse(Poco::Net::HTTPClientSession& session)
{
    Poco::Logger& logger = rootLogger();
    try
    {
        _loginFailed = false;
        Poco::Net::HTTPResponse response;
        std::istream& answer = session.receiveResponse(response);
        logger.trace(statusLine(response));
        NobrelXmlHandler handler("command");
        withinDeadline(session, "the login", [&] { NobrelXmlParser::parse(handler, answer, kLoginAnswerBytes); });
        handler.logRecords();
        const RecordList records = handler.getRecords();
        // Unlike in doGuestLogin, a wrong number of records counts as a failed login and ends an
        // earlier one.
        if (records.size() != 1)
        {
            logger.error("Nobrel::NobrelConnector::parseLoginResponse : Unexpected XML response. More than the "
                         "expected records received!");
            handler.logRecords();
            _loginFailed = true;
            _loggedIn = false;
            _secretQuestionAnswers = 0;
            return _loggedIn;
        }
        const std::string result = recordValue(records.front(), "result");
        const std::string message = recordValue(records.front(), "message");
        if (result == "1")
        {
            logger.trace("Login successful!");
            _loggedIn = true;
            _secretQuestionAnswers = 0;
            _sessionCookies.clear();
            response.getCookies(_sessionCookies);
        }
        else if (result == "2")
        {
            // With a limit of 3, the questions met at counts 0, 1 and 2 are answered; the fourth
            // finds the count at 3 and ends the login.
            if (_secretQuestionAnswers >= kMaxSecretQuestionAnswers)
            {
                // The server keeps asking: the answer we hold is not the one it wants.
                logger.error("Nobrel::NobrelConnector::parseLoginResponse : Secret question asked again after " +
                             std::to_string(kMaxSecretQuestionAnswers) + " answers. Login failed.");
                _loginFailed = true;
                _loggedIn = false;
                _secretQuestionAnswers = 0;
            }
            else
            {
                // message holds the question. The nested call has already set flags and cookies
                // from the final answer; the assignment matters when it broke off with an
                // exception, since it then clears _loggedIn.
                _loggedIn = doRemoteLogin(message);
            }
        }
        else
        {
            logger.error("Login failed. " + std::string(" result=") + result + " message: " + message);
            _loginFailed = true;
            _loggedIn = false;
            _secretQuestionAnswers = 0;
        }
        return _loggedIn;
    }
    catch (const Poco::Exception& e)
    {
        logger.error("Nobrel::NobrelConnector::parseLoginResponse : Caught Exception " + e.displayText());
    }
    // Returns false rather than _loggedIn, which can still be true from an earlier login when this
    // answer could not be read.
    return false;
}

// Opens a session of its own while the one that brought the question is still in use by the
// caller. The result is that of the last answer in the chain.
bool NobrelConnector::doRemoteLogin(const std::string& question)
{
    Poco::Logger& logger = rootLogger();
    try
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(Timing::current().connectorTimeoutSec);
        _loginFailed = false;
        logger.trace("Nobrel::NobrelConnector::doRemoteLogin");
        // Counted before sending, so parseLoginResponse below already sees this answer in its
        // limit check.
        ++_secretQuestionAnswers;
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, "/core/authenticateprofile");
        // A stored digest takes precedence over the plain answer, which is hashed only when there
        // is none.
        const std::string answer =
            settings().sha1RemoteAnswer ? *settings().sha1RemoteAnswer : sha1Hex(settings().remoteAnswer);
        // The question goes back as received, encoded because it is free text, and the password
        // digest is sent again with the answer.
        const std::string body = "secretqn=" + encodeQueryValue(question) + "&secretans=" + answer +
                                 "&password=" + passwordDigest();
        logger.trace(getBaseUrl() + "/core/authenticateprofile");
        sendForm(*session, request, body);
        return parseLoginResponse(*session);
    }
    catch (const Poco::Exception& e)
    {
        logger.error("Nobrel::NobrelConnector::doRemoteLogin : Caught Exception " + e.displayText());
    }
    return false;
}

} // namespace Nobrel
