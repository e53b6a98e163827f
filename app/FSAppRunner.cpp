/*
 * Owns what one client instance works with: the database, the sync worker, the sync folder and the
 * client's identity. The constructor sets up logging, reads the sync folder from the configuration
 * file, opens the database, prepares the folder and settles the identity, in that order, and
 * throws when the database or the folder fails. start then builds a fresh worker on the shared
 * database, and most status calls just ask that worker. Operations that replace settings or the
 * folder stop the worker first and start a new one only when asked to. clearSyncData instead does
 * nothing while a worker exists.
 */
#include "app/FSAppRunner.h"

#include "app/ClientConfigFile.h"
#include "app/DataLocations.h"
#include "app/Logging.h"
#include "app/ServerSettings.h"
#include "app/SyncFolderPreparation.h"
#include "engine/SyncWorker.h"
#include "local/FSSyncDB.h"
#include "local/SyncExclusions.h"
#include "local/SyncFolderMark.h"
#include "net/NobrelConnector.h"
#include "support/DataSyncStore.h"
#include "platform/Platform.h"
#include "support/Exception.h"
#include "support/Util.h"
#include "support/VariantRow.h"
#include "platform/PathText.h"

#include <Poco/Environment.h>
#include <Poco/Logger.h>
#include <Poco/UUIDGenerator.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>

namespace Nobrel::Sync {

const char* const FSAppRunner::VERSION = "3.66.0.23160";
const char* const FSAppRunner::SYNC_PROTOCOL_VERSION = "2";

namespace {

Poco::Logger& syncLog()
{
    return Poco::Logger::get("Sync");
}

/// __DATE__ pads a one-digit day with a blank ("Mar  1 2013").
std::string buildDate()
{
    std::string date = __DATE__;
    // For "Mar  1 2013" the pair of blanks is found at 3, and erasing one gives "Mar 1 2013".
    std::size_t at = date.find("  ");
    if (at != std::string::npos)
        date.erase(at, 1);
    return date;
}

} // namespace

FSAppRunner::FSAppRunner(const std::string& programFolder, const std::string& dataFolder,
                         const std::string& configFile)
    : _dataFolder(dataFolder), _programFolder(programFolder), _configFile(configFile)
{
    // Logging comes first so that the messages of the steps below have somewhere to go.
    setupLogging(_dataFolder);
    logSystemInformation();

    std::string syncFolder = DataLocations::defaultSyncFolder();
    Data::VariantRow row;
    // A file that cannot be read and a file without the key both get the marker written, and the
    // default folder is used for this run.
    if (!row.read(_configFile))
    {
        syncLog().trace("Unable to read syncclientconfig.xml, creating one");
        ClientConfigFile(_configFile).setValue(ClientConfigFile::KEY_SYNC_FOLDER, DataLocations::DEFAULT_MARKER);
    }
    else if (!row.hasField(ClientConfigFile::KEY_SYNC_FOLDER))
    {
        ClientConfigFile(_configFile).setValue(ClientConfigFile::KEY_SYNC_FOLDER, DataLocations::DEFAULT_MARKER);
    }
    else
    {
        // The default is passed in as the fallback, so an empty value or "DEFAULT" leaves the
        // folder as it was.
        syncFolder = DataLocations::resolve(row[ClientConfigFile::KEY_SYNC_FOLDER].getString(), syncFolder);
    }
    _syncFolder = syncFolder;

    // The database first: whether a missing or unmarked folder may be made
    // anew depends on whether anything was synced from it.
    _db = std::make_shared<FSSyncDB>();
    std::string dbPath;
    Util::addEndingSeparator(_dataFolder, dbPath);
    if (!_db->openDB(dbPath + "syncclient.db", ""))
        throw Exception("Unable to open the sync database in " + _dataFolder);

    SyncFolderMark::State state = SyncFolderMark::State::Ready;
    if (!SyncFolderPreparation::prepareForSync(_syncFolder, _programFolder, *_db, state))
        throw Exception("Unable to prepare the sync folder " + _syncFolder);

    // Needs the open database, because both names are kept in its settings.
    initClientIdentity();

    Poco::Logger::root().information("SyncPath: " + _syncFolder);
    Poco::Logger::root().information("SyncDataPath: " + _dataFolder);
}

FSAppRunner::~FSAppRunner()
{
    // The worker shares the database and has to be finished before it closes. The close is
    // explicit because getDB hands out shared pointers, which could keep the object alive longer.
    stop();
    if (_db)
        _db->closeDB();
    _db.reset();
}

void FSAppRunner::logSystemInformation()
{
    Poco::Logger& root = Poco::Logger::root();
    root.information("Running on OS : " + Poco::Environment::osName());
    root.information("Running on OS Version : " + Poco::Environment::osVersion());
    root.information("Running on OS Arch : " + Poco::Environment::osArchitecture());
    root.information(std::string("Running System Version : ") + VERSION);
    root.information("Built on : " + buildDate());
    root.information("Host Name : " + Platform::Platform::instance().nodeName());
    root.information(std::string("Running Sync Protocol Version: ") + SYNC_PROTOCOL_VERSION);
}

// Keeps only ASCII letters and digits: "lab-pc.2" becomes "labpc2". A name with none of them gives
// a random one, different at each call, so the caller has to store the result.
std::string FSAppRunner::friendlyNameFromNodeName(const std::string& nodeName)
{
    std::string name;
    // Read as unsigned char so that the bytes of non-ASCII characters are 128 or more and drop
    // out, whatever the sign of char.
    for (unsigned char c : nodeName)
    {
        if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            name += static_cast<char>(c);
    }
    if (!name.empty())
        return name;

    static const std::array<const char*, 16> constellations = {
        "andromeda", "antlia", "aquila", "ara",   "auriga", "bootes", "caelum",  "canis",
        "carina",    "cassiopeia", "centaurus", "draco", "lyra", "orion", "pavo", "pegasus"};
    std::random_device entropy;
    std::mt19937 random(entropy());
    std::ostringstream out;
    // The mask 15 picks an index from 0 to 15 and fits only a table of exactly 16 names. Three
    // random numbers follow the name to make equal results unlikely.
    out << constellations[random() & 15];
    for (int i = 0; i < 3; ++i)
        out << static_cast<std::uint32_t>(random());
    return out.str();
}

// Fills in only what is empty, so it can be called again at any time without changing an existing
// identity. After the records are cleared it supplies what is missing.
void FSAppRunner::initClientIdentity()
{
    if (!_db)
        return;
    ServerSettings settings(_db);
    std::string friendly = settings.getValue("friendlyname");
    if (friendly.empty())
    {
        friendly = friendlyNameFromNodeName(Platform::Platform::instance().nodeName());
        settings.setValue("friendlyname", friendly);
    }
    // Despite its key, this setting holds a random UUID and not the name of the machine; the
    // machine's name goes into the friendly name.
    std::string clientId = settings.getValue("hostname");
    if (clientId.empty())
    {
        clientId = Poco::UUIDGenerator::defaultGenerator().create().toString();
        settings.setValue("hostname", clientId);
    }
    // Read back instead of copied, so that the member matches what the database holds.
    _clientId = settings.getValue("hostname");

    Poco::Logger::root().information("Friendly Name: " + settings.getValue("friendlyname"));
    Poco::Logger::root().information("Client ID: " + _clientId);
}

// Compares the pattern file with the rules applied last. Called from start between stop and the
// new worker, so no worker uses the records while they may be cleared.
void FSAppRunner::matchExclusions()
{
    // A folder that is not the prepared one has no pattern file to read.
    if (!_db || SyncFolderMark::check(_syncFolder, *_db) != SyncFolderMark::State::Ready)
        return;
    IgnoreRules wanted;
    const SyncExclusions::Change change =
        SyncExclusions::compare(_syncFolder, *_db, SyncExclusions::applied(*_db), wanted);
    if (change == SyncExclusions::Change::Unreadable)
    {
        // The applied rules stay as they were, so the next start compares again.
        syncLog().error("The pattern file " + std::string(IgnoreRules::FILE_NAME) +
                        " cannot be read; what was kept local stays so");
        return;
    }
    if (change == SyncExclusions::Change::Same)
        return;
    if (change == SyncExclusions::Change::BringsBack)
    {
        DataSync::DataSyncStore store;
        // The new rules are stored only after the clearing worked. When it fails, the old rules
        // remain on record and the next start finds the same difference and tries again.
        if (!_db->clearDataStore(store))
        {
            syncLog().error("The local records cannot be cleared; paths kept local stay so for now");
            return;
        }
        initClientIdentity();
        syncLog().information("Paths kept local came back: the sync folder is matched with the server afresh");
    }
    SyncExclusions::storeApplied(*_db, wanted);
}

bool FSAppRunner::restartIfExclusionsShrank()
{
    // The resolution is 1000000 ticks per second, so at least 10 seconds must lie between two such
    // restarts. Four seconds after the last one the answer is false and the worker runs on; this
    // keeps frequent edits of the patterns from causing restart after restart.
    if (!_worker || !_worker->exclusionsShrank() || _exclusionRestart.elapsed() < 10 * Poco::Timestamp::resolution())
        return false;
    _exclusionRestart.update();
    start();
    return true;
}

// Also serves as restart, since it ends the old worker first. The result is always true and says
// nothing about syncing; isRunning tells that.
bool FSAppRunner::start()
{
    stop();
    matchExclusions();
    _worker = std::make_shared<SyncWorker>(_syncFolder, _dataFolder, _db);
    // Given before the worker starts, so that its first pass already knows when to hold deletions
    // back.
    _worker->setDeletionGuard(ClientConfigFile(_configFile).deletionGuard());
    ServerSettings settings(_db);
    // Without a URL and a profile the worker exists but is not started; the status calls then
    // reach it all the same.
    if (!settings.getValue("url").empty() && !settings.getValue("profile").empty())
        _worker->start(getServerConfig());
    return true;
}

// Does nothing without a worker, so callers need not ask first. The worker is shut down explicitly
// before the pointer is given up.
bool FSAppRunner::stop()
{
    if (_worker)
    {
        _worker->shutdown();
        _worker.reset();
    }
    return true;
}

bool FSAppRunner::isRunning() const
{
    return _worker && _worker->isRunning();
}

std::string FSAppRunner::getSyncStatus()
{
    return _worker ? _worker->getSyncStatus() : std::string("Idle");
}

bool FSAppRunner::isSyncPending() const
{
    return _worker && _worker->syncPending();
}

std::string FSAppRunner::getFolderProblem() const
{
    return _worker ? _worker->getFolderProblem() : std::string();
}

std::string FSAppRunner::getCycleFailure() const
{
    return _worker ? _worker->getCycleFailure() : std::string();
}

// One problem and three held deletions read "1 item not synced, 3 deletions held back". With
// neither, the text is empty.
std::string FSAppRunner::getWaitingSummary() const
{
    if (!_db)
        return std::string();
    std::string summary;
    const std::int64_t problems = _db->countProblems();
    if (problems > 0)
        summary = std::to_string(problems) + (problems == 1 ? " item" : " items") + " not synced";
    const std::int64_t held = _db->countHeldDeletions();
    if (held > 0)
        summary += (summary.empty() ? "" : ", ") + std::to_string(held) + (held == 1 ? " deletion" : " deletions") +
                   " held back";
    return summary;
}

bool FSAppRunner::getNextNotification(std::string& title, std::string& message, std::string& extra)
{
    // Without a worker the three strings are left untouched.
    return _worker && _worker->getNotificationQueue().getNextItem(title, message, extra);
}

void FSAppRunner::requestSync()
{
    // A request made while there is no worker is dropped, not remembered for the next start.
    if (_worker)
        _worker->requestSync();
}

const std::string& FSAppRunner::getSyncFolder() const
{
    return _syncFolder;
}

const std::string& FSAppRunner::getDataFolder() const
{
    return _dataFolder;
}

const std::string& FSAppRunner::getClientId() const
{
    return _clientId;
}

std::string FSAppRunner::getServerURL() const
{
    return getServerConfig().url;
}

std::shared_ptr<FSSyncDB> FSAppRunner::getDB() const
{
    return _db;
}

// Joins two sources: the account comes from the database, the limits from the configuration file.
// transferLimits may write missing keys, so even this getter, and getServerURL through it, can
// change that file.
SyncSettings FSAppRunner::getServerConfig() const
{
    SyncSettings settings = ServerSettings(_db).getServerConfig();
    int uploadKiB = 0;
    int downloadKiB = 0;
    ClientConfigFile(_configFile).transferLimits(uploadKiB, downloadKiB);
    // The file counts in KiB, the settings in bytes: 512 becomes 524288, and the largest limit,
    // 1048576, becomes 1073741824.
    settings.uploadLimit = static_cast<std::int64_t>(uploadKiB) * 1024;
    settings.downloadLimit = static_cast<std::int64_t>(downloadKiB) * 1024;
    return settings;
}

bool FSAppRunner::setTransferLimits(int uploadKiB, int downloadKiB, bool restart)
{
    // Refuses out-of-range numbers before the file is touched, as transferLimits would read them
    // back as 0, which means no limit.
    if (uploadKiB < 0 || downloadKiB < 0 || uploadKiB > ClientConfigFile::MAX_LIMIT_KIB ||
        downloadKiB > ClientConfigFile::MAX_LIMIT_KIB)
        return false;
    const ClientConfigFile file(_configFile);
    if (!file.setValue(ClientConfigFile::KEY_UPLOAD_LIMIT, std::to_string(uploadKiB)) ||
        !file.setValue(ClientConfigFile::KEY_DOWNLOAD_LIMIT, std::to_string(downloadKiB)))
        return false;
    // A running worker takes them at its next start.
    if (restart && isRunning())
        start();
    return true;
}

std::string FSAppRunner::getClientKeyPassphrase() const
{
    return ServerSettings(_db).getValue(ServerSettings::CLIENT_KEY_PASSPHRASE);
}

// With store false the pass phrase goes to the connector alone, and the result tells whether TLS
// could be set up with it.
bool FSAppRunner::useClientKeyPassphrase(const std::string& passphrase, bool store)
{
    NobrelConnector::setClientKeyPassphrase(passphrase);
    const bool usable = NobrelConnector::initializeClientSSL();
    if (!store)
        return usable;
    // Storing stands on the left of the && so that it happens even when the pass phrase did not
    // work; true needs both.
    return ServerSettings(_db).setValue(ServerSettings::CLIENT_KEY_PASSPHRASE, passphrase) && usable;
}

// The worker is stopped before the settings change under it. A restart that was asked for happens
// even when storing failed, and the result reports the storing alone.
bool FSAppRunner::setServerConfig(const SyncSettings& config, bool restart)
{
    stop();
    bool stored = false;
    if (_db)
    {
        ServerSettings settings(_db);
        // The identity must exist by now, because _clientId is handed on with the new settings.
        if (settings.getValue("hostname").empty() || settings.getValue("friendlyname").empty())
            initClientIdentity();
        stored = settings.setServerConfig(config, _clientId);
        // Another account's records were cleared, under a new client identifier.
        _clientId = settings.getValue("hostname");
    }
    if (restart)
        start();
    return stored;
}

// Moves syncing to another folder, or adopts one as it is. The checks that refuse a request come
// first, then the content or the records, then the mark, then the configuration file. _syncFolder
// changes last, so a restart after a failure still uses the old folder.
bool FSAppRunner::changeSyncLocation(const std::string& requestedFolder, bool restart)
{
    stop();
    _locationError.clear();
    // Every way out passes through here, so a restart that was asked for also happens after a
    // refusal or an error.
    auto done = [&](bool result) {
        if (restart)
            start();
        return result;
    };
    auto fail = [&](const std::string& why) {
        _locationError = why;
        syncLog().error("Unable to change the sync location to " + requestedFolder + " : " + why);
        return done(false);
    };
    using State = SyncFolderMark::State;
    try
    {
        std::error_code ec;
        // A relative name is taken from the working folder, which AppStartup::init sets to the
        // configuration folder.
        std::string newFolder =
            Platform::textOf(std::filesystem::absolute(Platform::pathOf(requestedFolder), ec).lexically_normal());
        // "/data/sync/" becomes "/data/sync"; the size test keeps the root "/" from turning into
        // an empty name.
        while (newFolder.size() > 1 && (newFolder.back() == '/' || newFolder.back() == Platform::Platform::instance().pathSeparator()))
            newFolder.pop_back();
        const std::string oldFolder = _syncFolder;
        const State oldState = SyncFolderMark::check(oldFolder, *_db);
        // Two folders that each lie in the other are one and the same, even when their names are
        // spelled differently.
        const bool same = SyncFolderPreparation::isSameOrInside(newFolder, oldFolder) &&
                          SyncFolderPreparation::isSameOrInside(oldFolder, newFolder);
        // Only a prepared folder needs no work. The same folder in any other state goes on, to be
        // prepared and marked anew.
        if (same && oldState == State::Ready)
            return done(true);
        // Nested folders are refused both ways: a copy from "/a" into "/a/b" would run into its
        // own output.
        if (!same && SyncFolderPreparation::isSameOrInside(newFolder, oldFolder))
            return fail(newFolder + " lies inside the current sync folder " + oldFolder);
        if (!same && SyncFolderPreparation::isSameOrInside(oldFolder, newFolder))
            return fail("the current sync folder " + oldFolder + " lies inside " + newFolder);

        // The content moves along only from the prepared folder; a folder that
        // is missing or not the prepared one has nothing to give.
        const bool moveContent = !same && oldState == State::Ready;
        // An empty target makes sure that the copy holds nothing but the old content, which the
        // kept records describe.
        if (moveContent && !SyncFolderPreparation::isEmptyFolder(newFolder))
            return fail(newFolder + " is not empty; choose an empty or a new folder");
        if (!SyncFolderPreparation::prepareSyncFolder(newFolder, _programFolder, true))
            return fail(newFolder + " cannot be created or prepared");
        if (moveContent)
        {
            std::string error;
            // On failure the old folder still has its files and its mark and remains the sync
            // folder.
            if (!SyncFolderPreparation::copyFolderContent(oldFolder, newFolder, error))
                return fail("copying the sync folder into " + newFolder + " failed: " + error);
        }
        else
        {
            // A folder taken as it is may hold anything: its files are matched
            // with the server's afresh (under a new client identifier), so that
            // none of what the records knew can read as deleted.
            DataSync::DataSyncStore store;
            if (!_db->clearDataStore(store))
                return fail("the local records cannot be cleared");
            initClientIdentity();
        }

        // Kept so that a failure below can put the old identifier back, and the old folder, whose
        // mark is still there, matches the database again.
        const std::string previousId = SyncFolderMark::storedId(*_db);
        const std::string id = SyncFolderMark::newId();
        if (!SyncFolderMark::write(newFolder, id) || !SyncFolderMark::storeId(*_db, id))
        {
            SyncFolderMark::storeId(*_db, previousId);
            if (!same)
                SyncFolderMark::remove(newFolder);
            return fail(newFolder + " cannot be marked as the sync folder");
        }
        // The same folder needs no new entry. For another one the entry must be written, or the
        // next start would open the old folder with an identifier that no longer fits it.
        if (!same && !ClientConfigFile(_configFile).setValue(ClientConfigFile::KEY_SYNC_FOLDER, newFolder))
        {
            SyncFolderMark::storeId(*_db, previousId);
            SyncFolderMark::remove(newFolder);
            return fail("the configuration file " + _configFile + " cannot be written");
        }
        // The old copy is no longer synced: started on again by mistake, its
        // older files would read as edits.
        if (moveContent)
            SyncFolderMark::remove(oldFolder);

        _syncFolder = newFolder;
        syncLog().information("SyncPath: " + _syncFolder);
        return done(true);
    }
    catch (const std::exception& e)
    {
        // Errors thrown by file operations end like any refusal, with a text for getLocationError
        // and the restart that was asked for.
        return fail(e.what());
    }
}

const std::string& FSAppRunner::getLocationError() const
{
    return _locationError;
}

void FSAppRunner::clearSyncData(bool all)
{
    // Any worker blocks the clearing, even one that was built but never started, so stop has to be
    // called first.
    if (_worker)
        return;
    // Done ahead of the reset, while the database still has its settings.
    if (_db && all)
        ServerSettings(_db).removeKeyringItems();
    if (_db)
        _db->resetDatabase(all);
    std::string cache;
    Util::addEndingSeparator(_dataFolder, cache);
    std::error_code ec;
    // The error code is ignored: a cache that is missing is no error, and one that cannot be
    // removed does not stop the clearing.
    std::filesystem::remove_all(Platform::pathOf(cache + ".nobrelcache"), ec);
    // Cleared records come with a new client identifier.
    if (!all)
        initClientIdentity();
}

} // namespace Nobrel::Sync
