#pragma once

#include "local/FSSyncRecord.h"
#include "support/DataSyncRecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Sync {

/// How one call to the server went.
enum class CallStatus
{
    /// The server did what was asked.
    Done,
    /// The server answered properly and said no; reason holds its words (may be empty).
    Refused,
    /// No usable answer: not logged in, a bad HTTP status, an answer above its
    /// limit or without the expected record. Logged by the call.
    Failed,
    /// The exchange broke: connection lost, deadline passed, an answer that is
    /// not what the protocol says, a local file that could not be read. Logged
    /// by the call.
    Broken
};

/// What every call returns.
struct CallResult
{
    CallStatus status = CallStatus::Failed;
    /// The answer was unusable: the engine logs in again before its next cycle.
    bool loginGone = false;
    /// Refused: the server's reason.
    std::string reason;

    bool ok() const { return status == CallStatus::Done; }
};

/// The protocol version this client speaks.
inline constexpr const char* kSyncProtocolVersion = "2";

struct LoginState
{
    bool loggedIn = false;
    /// The server turned the credentials down: no new attempt until the
    /// configuration changes (the user is told).
    bool refused = false;
};

/// The lock of a cycle.
struct LockResult : CallResult
{
    /// Done: the folder below which this client's uploads are staged.
    std::string uploadPath;
    /// Done: the server's protocol version (the caller checks it).
    std::string protocolVersion;
};

/// The server's changes since the status this client sent.
struct DeltaResult : CallResult
{
    std::string localStatus;  ///< the server's status of this client's store
    std::string remoteStatus; ///< the server's own status set
    std::string remotePeer;   ///< the server's peer name
    std::string downloadBasePath;
    std::string protocolVersion;
    /// The changed records, in the server's order; empty when the protocol
    /// version is not this client's (such a payload is not read).
    std::vector<FSSyncRecordPtr> records;
};

/// The opening of the sending half.
struct BeginResult : CallResult
{
    std::string remoteStatus;
    /// The records of the files this client has staged on the server.
    std::vector<FSSyncRecordPtr> stagedRecords;
};

/// The closing of the sending half: what the server is told.
struct EndTransactionRequest
{
    std::vector<DataSync::DataSyncRecordPtr> records;
    std::string storeName;
    /// This client's status set as it claims it (RemoteStatus of the message).
    std::string claimedStatus;
    /// The server's status the send list was made against (LocalStatus).
    std::string serverStatus;
};

struct ChecksumResult : CallResult
{
    std::string checksum;
};

/// How an upload went beyond ok().
struct UploadResult : CallResult
{
    /// The account's storage on the server is full.
    bool quotaExceeded = false;
    /// The local file could not be read from the offset on.
    bool unreadable = false;
};

/// A file on the server: the committed copy below the delta's download base
/// path, or this client's staged upload. Paths are record paths ("\" form).
struct ServerFile
{
    bool committed = true;
    std::string basePath;
    std::string path;

    static ServerFile committedAt(const std::string& basePath, const std::string& path)
    {
        return ServerFile{true, basePath, path};
    }
    static ServerFile staged(const std::string& path) { return ServerFile{false, std::string(), path}; }
};

/// Renews the lock of a cycle from a thread of its own. Made on the worker
/// thread from the login of that moment; refresh() touches nothing else, so it
/// may run while the worker goes on with its own calls.
class LockRefresher
{
public:
    virtual ~LockRefresher() = default;
    /// One renewal. Refused: the lock is not this client's (any more). Never
    /// throws; a broken exchange is logged and given as Broken.
    virtual CallResult refresh() = 0;
};

/// The home server's sync protocol as the engine sees it: typed calls, no
/// addresses, cookies or answer formats.
///
/// Threading: one thread at a time (the worker's), except a LockRefresher
/// once made. Nothing throws out of a call: every failure is logged and given
/// as the result's status. loginGone tells whether the login is known gone
/// (the engine then logs in again before its next cycle); Refused never
/// means that.
class SyncServer
{
public:
    virtual ~SyncServer() = default;

    /// The login as it stands; no request.
    virtual LoginState loginState() const = 0;
    /// A new login attempt; its outcome.
    virtual LoginState login() = 0;

    /// Asks for the cycle's lock. Refused: another client holds it (reason).
    /// No lock record in the answer counts as a gone login.
    virtual LockResult lock() = 0;
    /// Gives the lock back. Refused: the server said it did not (another
    /// client holds it).
    virtual CallResult unlock() = 0;
    /// A refresher for the lock just taken; null when there is no login.
    virtual std::unique_ptr<LockRefresher> lockRefresher() = 0;

    /// Sends this client's status set, gets the server's changes. Refused: the
    /// server could not make the delta now.
    virtual DeltaResult delta(const std::string& statusSet) = 0;
    virtual BeginResult beginTransaction() = 0;
    /// Commits the records whose files were sent. Refused: the server took
    /// none (reason, e.g. "exceededsyncsize"). Failed without loginGone: the
    /// answer held no result.
    virtual CallResult endTransaction(const EndTransactionRequest& request) = 0;

    /// The server's checksum of the first length bytes of file, in the text
    /// form of Util::getFileCRC. Refused: the server has none (no such file,
    /// fewer bytes). Failed: no login, or no usable answer.
    virtual ChecksumResult checksum(const ServerFile& file, std::int64_t length) = 0;
    /// Fetches the committed file (fileName: its record's name, which the
    /// request names apart) into localFile. From rangeStart on (the
    /// beginning already there is kept) or, with -1, whole. Never more than
    /// maxSize bytes are written (-1: no bound). ok() only when the whole body
    /// arrived; then localFile may still be of another size than expected.
    /// Failed: the transfer did not complete (logged by the connector).
    /// Broken: an error beyond the transfer; the caller's step should end.
    virtual CallResult download(const ServerFile& file, const std::string& fileName, const std::string& localFile,
                                std::int64_t rangeStart, std::int64_t maxSize) = 0;
    /// Sends localFile from offset on (-1: whole) into the staging folder
    /// uploadPath + recordFolder. Failed: the server did not take it
    /// (quotaExceeded when the account is full). Broken: the connection broke,
    /// or (unreadable) the local file could not be read from offset on; the
    /// login stands either way unless loginGone says otherwise.
    virtual UploadResult upload(const std::string& uploadPath, const std::string& recordFolder,
                                const std::string& localFile, std::int64_t offset) = 0;
    /// The staged file path already holds size bytes of this content: it is
    /// taken as sent. Refused: it does not.
    virtual CallResult skipUpload(const std::string& path, std::int64_t size) = 0;
};

} // namespace Nobrel::Sync
