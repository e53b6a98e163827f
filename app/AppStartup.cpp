/*
 * Takes the client from an empty process to a built runner and back down again. init settles the
 * configuration folder first because the path of the configuration file depends on it, then finds
 * the data folder, takes the lock, makes the data folder and builds the runner. The runner's
 * database then supplies the pass phrase for TLS. A step that makes init fail goes through fail,
 * which records the reason and gives up runner and lock together. startIfConfigured and
 * takeFirstStart need the runner that init left behind and return false without one.
 */
#include "app/AppStartup.h"

#include "app/ClientConfigFile.h"
#include "app/DataLocations.h"
#include "app/FSAppRunner.h"
#include "app/ServerSettings.h"
#include "local/FSSyncDB.h"
#include "net/NobrelConnector.h"
#include "platform/Platform.h"
#include "platform/SingleInstanceLock.h"
#include "support/Util.h"
#include "support/VariantRow.h"
#include "platform/PathText.h"

#include <Poco/Logger.h>

#include <filesystem>
#include <system_error>

namespace Nobrel::Sync {

// init and isInstanceRunning must both use this name; with different names the second would ask
// about a lock nobody takes.
const char* const AppStartup::LOCK_NAME = "NobrelSyncClient";
const char* const AppStartup::ALREADY_RUNNING_TEXT =
    "Nobrel Sync Application or Nobrel Server with Sync App is already running. Exiting!";
const char* const AppStartup::DATA_FOLDER_TEXT = "Failed to create required data directories. Exiting Application.";

namespace {

/// Without a run-time folder the lock lives beside the data folder, in its parent.
std::string lockFallbackFolder(const std::string& dataFolder)
{
    std::string last;
    std::string parent;
    Util::splitFolder(dataFolder, last, parent);
    return parent.empty() ? dataFolder : parent;
}

std::string executableFolder()
{
    std::string name;
    std::string folder;
    Util::splitFolder(Platform::Platform::instance().executablePath(), name, folder);
    return folder;
}

} // namespace

// Defined here rather than in the header, where the classes held by the two unique_ptr members are
// only declared.
AppStartup::AppStartup() = default;

// Calling exit a second time after an explicit exit does nothing, since both pointers are null by
// then.
AppStartup::~AppStartup()
{
    exit();
}

// Returns false in every case so that init can leave with "return fail(...)". The runner goes
// before the lock, in the same order as in exit.
bool AppStartup::fail(Failure failure, const std::string& text)
{
    _failure = failure;
    _errorText = text;
    _runner.reset();
    _lock.reset();
    return false;
}

bool AppStartup::init(const Options& options)
{
    // Clears what an earlier init reported, so that failure() and errorText() speak of this call
    // alone.
    _failure = Failure::None;
    _errorText.clear();

    _programFolder = executableFolder();
    // Installed where it may not write, the program keeps its file in the user's folder.
    const std::string configFolder =
        options.configFolder.empty() ? DataLocations::configFolder(_programFolder) : options.configFolder;
    // The comparison is by text: the program folder spelled another way takes the second branch,
    // which creates the folder if needed and makes the path absolute.
    if (configFolder == _programFolder)
    {
        _configFolder = Util::setWorkingDirectoryToExePath();
        if (_configFolder.empty())
            return fail(Failure::DataFolder, "Unable to make the program folder the working folder");
    }
    else
    {
        // The error code is not looked at; a folder that could not be made is left to show up when
        // it is refused as the working folder.
        std::error_code ec;
        std::filesystem::create_directories(Platform::pathOf(configFolder), ec);
        // Made absolute before the working folder changes. From "/home/u", "cfg" becomes
        // "/home/u/cfg"; resolved after the change it would become "/home/u/cfg/cfg".
        _configFolder = Platform::textOf(std::filesystem::absolute(Platform::pathOf(configFolder), ec).lexically_normal());
        if (!Platform::Platform::instance().setWorkingDirectory(_configFolder))
            return fail(Failure::DataFolder, "Unable to use the configuration folder " + configFolder);
    }
    Util::addEndingSeparator(_configFolder, _configFile);
    _configFile += ClientConfigFile::FILE_NAME;
    ClientConfigFile config(_configFile);

    // The data folder is resolved before the lock because the lock falls back to
    // its parent; the file is only written (a missing key) after the lock is held.
    const std::string defaultData = DataLocations::defaultDataFolder();
    std::string configuredData;
    {
        // Read directly, because valueOrDefault would write a missing key into a file that another
        // instance may be using.
        Data::VariantRow row;
        if (row.read(_configFile) && row.hasField(ClientConfigFile::KEY_DATA_FOLDER))
            configuredData = row[ClientConfigFile::KEY_DATA_FOLDER].getString();
    }
    _dataFolder = DataLocations::resolve(configuredData, defaultData);

    if (options.useInstanceLock && config.lockMutexEnabled())
    {
        _lock = std::make_unique<Platform::SingleInstanceLock>(LOCK_NAME, lockFallbackFolder(_dataFolder));
        // Any result other than Acquired ends here, so a lock that could not be tried is also
        // reported as a running instance.
        if (_lock->tryLock() != Platform::SingleInstanceLock::Result::Acquired)
            return fail(Failure::AlreadyRunning, ALREADY_RUNNING_TEXT);
    }

    // Resolved again now that the file may be written: valueOrDefault adds the key when it is
    // missing, and the value read here is the one that counts.
    _dataFolder = DataLocations::resolve(config.valueOrDefault(ClientConfigFile::KEY_DATA_FOLDER), defaultData);
    try
    {
        std::filesystem::create_directories(Platform::pathOf(_dataFolder));
        if (!std::filesystem::is_directory(Platform::pathOf(_dataFolder)))
            return fail(Failure::DataFolder, DATA_FOLDER_TEXT);
    }
    catch (const std::exception&)
    {
        return fail(Failure::DataFolder, DATA_FOLDER_TEXT);
    }

    if (!options.createRunner)
        return true;
    // The constructor of the runner throws when the database cannot be opened or the sync folder
    // cannot be prepared; its text becomes errorText().
    try
    {
        _runner = std::make_unique<FSAppRunner>(_programFolder, _dataFolder, _configFile);
    }
    catch (const std::exception& e)
    {
        return fail(Failure::Runner, e.what());
    }
    // Only the instance that holds the data moves its credentials; a later
    // start does when no keyring answers now.
    if (options.useInstanceLock)
        ServerSettings(_runner->getDB()).moveCredentialsToKeyring();
    // After the runner: the key's pass phrase is a setting of its database,
    // and the key is opened when TLS is set up.
    applyTlsSettings();
    return true;
}

// A given pass phrase wins over the stored one; with neither a pass phrase nor a runner, the
// connector keeps what it has. A failure is only a warning, and init succeeds all the same.
bool AppStartup::applyTlsSettings(const std::string* passphrase)
{
    if (passphrase)
        NobrelConnector::setClientKeyPassphrase(*passphrase);
    else if (_runner)
        NobrelConnector::setClientKeyPassphrase(
            ServerSettings(_runner->getDB()).getValue(ServerSettings::CLIENT_KEY_PASSPHRASE));
    _tlsWarning.clear();
    if (NobrelConnector::initializeClientSSL())
        return true;
    _tlsWarning = "the TLS files clientcert.pem and clientca.pem in " + _configFolder +
                  " could not be used as they are (an encrypted client key needs its pass phrase: configure "
                  "--key-passphrase-file); HTTPS connections go on without the client certificate";
    Poco::Logger::get("root").error(_tlsWarning);
    return false;
}

// An absent password hash counts as an empty one. True means that the runner was told to start,
// not that a login succeeded.
bool AppStartup::startIfConfigured()
{
    if (!_runner)
        return false;
    const SyncSettings config = _runner->getServerConfig();
    if (config.url.empty() || config.profile.empty() || config.sha1Password.value_or(std::string()).empty())
        return false;
    _runner->start();
    return true;
}

// A missing entry reads as "0" and so counts as the first start. The mark is written before the
// caller acts on the answer, so a caller that fails afterwards gets no second chance.
bool AppStartup::takeFirstStart()
{
    if (!_runner || !_runner->getDB())
        return false;
    std::shared_ptr<FSSyncDB> db = _runner->getDB();
    if (db->getConfig("APP", "STARTUPDONE", "0") != "0")
        return false;
    db->setConfig("APP", "STARTUPDONE", "1");
    return true;
}

void AppStartup::exit()
{
    if (_runner)
        _runner->stop();
    _runner.reset();
    // Released last: nothing of this instance touches the data any more.
    _lock.reset();
}

// Must derive the fallback folder just as init does, from the resolved data folder, or it would
// look for the lock in another place.
bool AppStartup::isInstanceRunning(const std::string& dataFolder)
{
    return Platform::SingleInstanceLock::isHeld(LOCK_NAME, lockFallbackFolder(dataFolder));
}

} // namespace Nobrel::Sync
