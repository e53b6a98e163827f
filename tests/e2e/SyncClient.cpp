/*
 * Runs a sync client inside the test process: the constructor prepares folders, database and
 * folder mark, and each start builds a new worker on them. Folders, database and client id outlive
 * the worker, so a stop and a start continue as the same client. A faulty server, once made, is
 * handed to every later worker.
 */
#include "tests/e2e/SyncClient.h"

#include "engine/SyncWorker.h"
#include "local/FSSyncDB.h"
#include "local/SyncFolderMark.h"
#include "net/HttpSyncServer.h"
#include "net/NobrelConnector.h"
#include "support/RecordMap.h"
#include "tests/support/FaultySyncServer.h"

#include <Poco/UUIDGenerator.h>

#include <filesystem>

namespace Nobrel::Test {

// _dir is declared before the two folder paths, so it exists when they are derived from it.
SyncClient::SyncClient(const std::string& friendlyName, const std::string& url, const std::string& profile,
                       const std::string& password)
    : _friendlyName(friendlyName), _url(url), _profile(profile), _password(password),
      _clientId(Poco::UUIDGenerator::defaultGenerator().createOne().toString()),
      _syncFolder(_dir.file("sync")), _dataFolder(_dir.file("data"))
{
    std::filesystem::create_directories(_syncFolder);
    std::filesystem::create_directories(_dataFolder);
    _db = std::make_shared<Sync::FSSyncDB>();
    _db->openDB(_dataFolder + "/syncclient.db", "");
    // Prepared as the runner prepares a new sync folder.
    const std::string id = Sync::SyncFolderMark::newId();
    // The folder and the database get the same id.
    Sync::SyncFolderMark::write(_syncFolder, id);
    Sync::SyncFolderMark::storeId(*_db, id);
}

SyncClient::~SyncClient()
{
    // The worker shares the database, so it has to end before the close.
    stop();
    _db->closeDB();
}

namespace {

SyncSettings settingsOf(const std::string& url, const std::string& profile, const std::string& password,
                        const std::string& clientId, const std::string& friendlyName)
{
    SyncSettings settings;
    settings.url = url;
    settings.profile = profile;
    settings.password = password;
    settings.clientId = clientId;
    settings.friendlyName = friendlyName;
    settings.serverOs = "NOBREL_LINUX";
    return settings;
}

} // namespace

bool SyncClient::start()
{
    // Starting a running client restarts it with a new worker.
    stop();
    _worker = std::make_unique<Sync::SyncWorker>(_syncFolder, _dataFolder, _db);
    if (_faults)
        _worker->setServer(_faults);
    SyncSettings settings = settingsOf(_url, _profile, _password, _clientId, _friendlyName);
    settings.uploadLimit = _rateLimit;
    settings.downloadLimit = _rateLimit;
    return _worker->start(settings);
}

FaultySyncServer& SyncClient::faults()
{
    // Made once and kept, so failures chosen before a start still apply after it.
    if (!_faults)
    {
        auto connector =
            std::make_shared<NobrelConnector>(settingsOf(_url, _profile, _password, _clientId, _friendlyName), false);
        _faults = std::make_shared<FaultySyncServer>(
            std::make_shared<Sync::HttpSyncServer>(connector, _clientId, _friendlyName, "NOBREL_LINUX"));
    }
    return *_faults;
}

void SyncClient::stop()
{
    // Makes a repeated stop harmless; start and the destructor both rely on that.
    if (!_worker)
        return;
    _worker->shutdown();
    _worker.reset();
}

void SyncClient::requestSync()
{
    // Without a worker the request is dropped, not kept for the next start.
    if (_worker)
        _worker->requestSync();
}

} // namespace Nobrel::Test
