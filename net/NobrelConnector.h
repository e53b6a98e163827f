#pragma once

#include "net/SyncSettings.h"
#include "support/RecordMap.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Nobrel {

class RateLimiter;

/// Client side of the home server's HTTP API: LAN detection, the three kinds of
/// login, the session cookies of the last successful login, and the two file
/// transfers. Every request opens its own session and closes it when done.
///
/// Used by one thread at a time; takes no lock. Failures are logged on logger
/// "root" and reported by a false result; Poco exceptions never leave an
/// operation.
class NobrelConnector
{
public:
    /// At most this many secret-question answers are sent in one login. A server
    /// that asks once more after the last one has refused the answer: the login
    /// ends with false and hasLoginFailed() true.
    static constexpr int kMaxSecretQuestionAnswers = 3;

    /// Copies the settings (the account's URL, profile, credentials and proxy).
    /// With registerFactories the HTTP and FTP stream factories are registered
    /// once per process (GUI thread only).
    NobrelConnector(const SyncSettings& settings, bool registerFactories);
    /// Without an account: a login says so and fails; transfers need one.
    explicit NobrelConnector(bool registerFactories);

    /// Transfers waiting for the rate limits look at cancel and end at once
    /// when it is set (a paused or stopping sync); a cut download keeps its
    /// partial file for a resume, a cut upload throws its exception on.
    void setCancelFlag(const std::atomic<bool>* cancel);
    virtual ~NobrelConnector();

    NobrelConnector(const NobrelConnector&) = delete;
    NobrelConnector& operator=(const NobrelConnector&) = delete;

    /// Process-wide TLS client set-up, once at start-up before any HTTPS
    /// request. "clientcert.pem" and "clientca.pem" are read from the current
    /// folder. False when a file that exists could not be used (see the other
    /// overload for what is installed then).
    static bool initializeClientSSL();
    /// The same with the two files read from folder:
    /// - "clientcert.pem" present: the client certificate, and its private key
    ///   when the file holds one (an encrypted key is opened with the pass phrase
    ///   set by setClientKeyPassphrase). Absent or unusable: no client
    ///   certificate, the server is still verified.
    /// - "clientca.pem" present: the only CAs trusted. Absent: the system's
    ///   default CAs. Present but unreadable: no CA at all, so every server
    ///   certificate fails verification (never silently widen the trust).
    /// A server certificate that fails verification always ends the handshake.
    static bool initializeClientSSL(const std::string& folder);

    /// The pass phrase of the client private key; empty by default. Set it
    /// before initializeClientSSL, which is when the key is opened. Never logged.
    static void setClientKeyPassphrase(const std::string& passphrase);

    /// LAN detection, then the profile, guest or secret-question login. True when
    /// this attempt ended with a successful login answer.
    bool Authenticate(bool forceGuest);
    /// Takes the direct address when the configured URL redirects to the server's
    /// start page; otherwise uses the configured URL. Throws Poco exceptions.
    void detectLan();
    /// Asks the server for its main profile; isGuest is true when the configured
    /// profile is another one (byte-wise).
    bool getAuthenticationInfo(bool& isGuest);
    bool doGuestLogin();
    /// Reads the answer of a login request already sent on session and updates
    /// the login state; answers the secret question when the server asks.
    bool parseLoginResponse(Poco::Net::HTTPClientSession& session);
    /// Answers the secret question (the text as the server sent it).
    bool doRemoteLogin(const std::string& question);

    bool isLoggedIn() const;
    bool hasLoginFailed() const;
    /// The LAN address when detection found one, else the configured "url".
    std::string getBaseUrl() const;

    /// Puts the session cookies on request; false (request untouched) when not
    /// logged in. No "Cookie" header when the login set no cookie.
    bool addSessionCookies(Poco::Net::HTTPRequest& request) const;
    void preparePostRequest(Poco::Net::HTTPRequest& request, const std::string& uri) const;
    void prepareGetRequest(Poco::Net::HTTPRequest& request, const std::string& uri) const;

    /// SHA-1 of the text's bytes as 40 lowercase hexadecimal digits.
    static std::string sha1Hex(const std::string& text);

    /// GET "/core/downloadfile" of remotePath/fileName into localFile. A range
    /// bound of -1 is absent. With a range start the existing file is kept and
    /// written from that offset; without one it is written from 0. True when the
    /// whole body reached the file. With maxSize (the record's size) the file is
    /// never written past it: a body that goes further is cut there and the
    /// result is false. The request earns time on its deadline as data arrives
    /// (RequestDeadline::kMinimumRate); a server that trickles is cut off.
    bool downloadFile(const std::string& remotePath, const std::string& fileName, const std::string& localFile,
                      const std::string& app, std::int64_t rangeStart, std::int64_t rangeEnd,
                      std::int64_t maxSize = -1);

    /// Multipart POST "/upload" of localFile from offset (-1: the whole file, sent
    /// with "Offset" 0) into remoteFolder. True when the answer text reports
    /// success. An OffsetFilePartSource error (std::runtime_error) is not caught.
    bool uploadFile(const std::string& remoteFolder, const std::string& localFile, const std::string& app,
                    std::int64_t offset);
    /// The server's message for the last upload that failed (for example
    /// "exceededsyncsize"); empty when it gave none.
    const std::string& getLastUploadFailure() const { return _lastUploadFailure; }

    /// A session for baseUrl: HTTPS when the scheme is "https" (any case), else
    /// HTTP; the URL's port or the scheme's default. No proxy, no time-out: the
    /// worker's own requests set those themselves. Each request of the session
    /// ends at its total deadline (see DeadlineSession), the time-out unless set
    /// otherwise.
    static std::unique_ptr<Poco::Net::HTTPClientSession> createSession(const std::string& baseUrl);
    /// Sends request to baseUrl on a session of its own with the time-out, and
    /// reads the answer's head into response and its body up to limit (what
    /// names it in the error). Poco exceptions (a larger or cut body among them)
    /// pass on to the caller.
    static std::string exchangeBounded(const std::string& baseUrl, Poco::Net::HTTPRequest& request,
                                       int timeoutSeconds, std::size_t limit, const std::string& what,
                                       Poco::Net::HTTPResponse& response);

private:
    std::string _lastUploadFailure;
    /// createSession for getBaseUrl() with the configured proxy and a time-out.
    std::unique_ptr<Poco::Net::HTTPClientSession> openSession(int timeoutSeconds) const;
    /// The stored digest when there is one, else sha1Hex of the password.
    std::string passwordDigest() const;
    /// The account's settings; empty ones for a connector without an account.
    const SyncSettings& settings() const;
    static void sendForm(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                         const std::string& body);

    bool _loggedIn = false;
    std::optional<SyncSettings> _settings;
    /// The user's rate limits; null: none.
    std::unique_ptr<RateLimiter> _uploadLimiter;
    std::unique_ptr<RateLimiter> _downloadLimiter;
    const std::atomic<bool>* _cancel = nullptr;
    std::vector<Poco::Net::HTTPCookie> _sessionCookies;
    bool _useLanUrl = false;
    std::string _lanUrl;
    bool _loginFailed = false;
    int _secretQuestionAnswers = 0;
};

} // namespace Nobrel
