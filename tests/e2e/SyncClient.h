#pragma once

#include "tests/support/TempDir.h"

#include <memory>
#include <string>

namespace Nobrel::Sync {
class FSSyncDB;
class SyncWorker;
} // namespace Nobrel::Sync

namespace Nobrel::Test {

class FaultySyncServer;

/// One in-process client: its own sync folder, data folder, database and worker,
/// started against a server URL with a profile and password.
class SyncClient
{
public:
    SyncClient(const std::string& friendlyName, const std::string& url, const std::string& profile,
               const std::string& password);
    ~SyncClient();

    bool start();
    /// The server the worker talks to from the next start on, failing the
    /// calls chosen on it (made on first use).
    FaultySyncServer& faults();
    void stop();
    void requestSync();
    /// Upload and download rate limit of the next start (0: none).
    void setRateLimit(std::int64_t bytesPerSecond) { _rateLimit = bytesPerSecond; }

    const std::string& syncFolder() const { return _syncFolder; }
    const std::string& dataFolder() const { return _dataFolder; }
    std::string file(const std::string& relative) const { return _syncFolder + "/" + relative; }
    Sync::FSSyncDB& db() { return *_db; }
    Sync::SyncWorker& worker() { return *_worker; }

private:
    TempDir _dir;
    std::string _friendlyName;
    std::string _url;
    std::string _profile;
    std::string _password;
    std::string _clientId;
    std::string _syncFolder;
    std::string _dataFolder;
    std::shared_ptr<Sync::FSSyncDB> _db;
    std::unique_ptr<Sync::SyncWorker> _worker;
    std::shared_ptr<FaultySyncServer> _faults;
    std::int64_t _rateLimit = 0;
};

} // namespace Nobrel::Test
