#pragma once

#include "net/SyncServer.h"

#include <memory>
#include <string>

namespace Nobrel { class NobrelConnector; }

namespace Nobrel::Sync {

/// The sync protocol over HTTP: the connector keeps the login, its cookies,
/// TLS and the two file transfers; the other calls are requests of their own
/// (SyncRequest: HTTP/1.0, no proxy, the sync time-out as their deadline,
/// answers read up to the limit of their kind) under "/app/sync/", answered
/// in XML (lock, unlock, checksum, skip, end transaction) or as a sync message
/// (delta, begin transaction).
///
/// An answer with another status than 200, or announcing more than its limit,
/// is logged on "Sync" and counts as a gone login, as does an exception on the
/// way (logged with the worker step's name, as the steps always logged them).
class HttpSyncServer : public SyncServer
{
public:
    /// clientId and friendlyName identify this client in every request;
    /// serverOs chooses the separator of the paths sent ("NOBREL_WIN32" or
    /// empty: "\", else "/").
    HttpSyncServer(std::shared_ptr<NobrelConnector> connector, const std::string& clientId,
                   const std::string& friendlyName, const std::string& serverOs);
    ~HttpSyncServer() override;

    HttpSyncServer(const HttpSyncServer&) = delete;
    HttpSyncServer& operator=(const HttpSyncServer&) = delete;

    LoginState loginState() const override;
    LoginState login() override;

    LockResult lock() override;
    CallResult unlock() override;
    std::unique_ptr<LockRefresher> lockRefresher() override;

    DeltaResult delta(const std::string& statusSet) override;
    BeginResult beginTransaction() override;
    CallResult endTransaction(const EndTransactionRequest& request) override;

    ChecksumResult checksum(const ServerFile& file, std::int64_t length) override;
    CallResult download(const ServerFile& file, const std::string& fileName, const std::string& localFile,
                        std::int64_t rangeStart, std::int64_t maxSize) override;
    UploadResult upload(const std::string& uploadPath, const std::string& recordFolder, const std::string& localFile,
                        std::int64_t offset) override;
    CallResult skipUpload(const std::string& path, std::int64_t size) override;

    const std::shared_ptr<NobrelConnector>& connector() const { return _connector; }

private:
    /// "?friendly=...&name=..." of most requests.
    std::string identity() const;
    /// A record path in the server's separator style.
    std::string serverPath(const std::string& recordPath) const;

    std::shared_ptr<NobrelConnector> _connector;
    std::string _clientId;
    std::string _friendlyName;
    std::string _serverOs;
};

} // namespace Nobrel::Sync
