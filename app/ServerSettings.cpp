#include "app/ServerSettings.h"

#include "local/FSSyncDB.h"
#include "platform/Platform.h"
#include "support/DataSyncStore.h"
#include "support/Util.h"

#include <Poco/Logger.h>

namespace Nobrel::Sync {

namespace {

const char* const PROTECTED_PREFIX = "enc1:";

bool isProtected(const std::string& value)
{
    return value.compare(0, 5, PROTECTED_PREFIX) == 0;
}

} // namespace

const char* const ServerSettings::KEY = "config";
const char* const ServerSettings::CLIENT_KEY_PASSPHRASE = "clientkeypassphrase";

ServerSettings::ServerSettings(std::shared_ptr<FSSyncDB> db) : _db(std::move(db)) {}

bool ServerSettings::isCredential(const std::string& name)
{
    return name == "password" || name == "sha1password" || name == "remoteans" || name == "sha1remoteans" ||
           name == CLIENT_KEY_PASSPHRASE;
}

std::string ServerSettings::getValue(const std::string& name) const
{
    if (!_db)
        return {};
    std::string stored = _db->getConfig(KEY, name, "");
    if (!isCredential(name) || !isProtected(stored))
        return stored;
    std::string plain;
    if (!Platform::Platform::instance().unprotectData(stored, plain))
    {
        // Never hand the protected text on as if it were the secret.
        Poco::Logger::get("Sync").error("Unable to read the protected value of " + name);
        return {};
    }
    return plain;
}

bool ServerSettings::setValue(const std::string& name, const std::string& value)
{
    if (!_db)
        return false;
    std::string stored = value;
    if (isCredential(name) && !value.empty())
    {
        if (!Platform::Platform::instance().protectData(value, stored))
        {
            Poco::Logger::get("Sync").error("Unable to protect " + name + "; it is not stored");
            return false;
        }
    }
    return _db->setConfig(KEY, name, stored);
}

SyncSettings ServerSettings::getServerConfig() const
{
    SyncSettings settings;
    if (!_db)
        return settings;
    settings.url = getValue("url");
    settings.profile = getValue("profile");
    settings.password = getValue("password");
    settings.sha1Password = getValue("sha1password");
    settings.remoteAnswer = getValue("remoteans");
    const std::string sha1RemoteAnswer = getValue("sha1remoteans");
    if (!sha1RemoteAnswer.empty())
        settings.sha1RemoteAnswer = sha1RemoteAnswer;
    settings.clientId = getValue("hostname");
    settings.friendlyName = getValue("friendlyname");
    settings.serverOs = getValue("os");
    return settings;
}

bool ServerSettings::setServerConfig(const SyncSettings& record, const std::string& clientId)
{
    if (!_db)
        return false;

    // Another account: its records and activity are not this one's.
    std::string storedProfile = getValue("profile");
    const std::string& newProfile = record.profile;
    if (!storedProfile.empty() && storedProfile != newProfile)
    {
        DataSync::DataSyncStore store;
        _db->loadDataStore(clientId, store);
        _db->clearDataStore(store);
        _db->clearActivity();
    }

    bool ok = true;
    const std::string& friendly = record.friendlyName;
    if (!friendly.empty())
        ok = setValue("friendlyname", friendly) && ok;
    ok = setValue("url", record.url) && ok;
    ok = setValue("profile", newProfile) && ok;

    const std::string& password = record.password;
    if (!password.empty())
    {
        ok = setValue("sha1password", Util::getSHA1Hash(password)) && ok;
        ok = setValue("password", password) && ok;
    }
    else
    {
        ok = setValue("sha1password", record.sha1Password.value_or(std::string())) && ok;
    }
    ok = setValue("remoteans", record.remoteAnswer) && ok;
    ok = setValue("os", record.serverOs) && ok;
    return ok;
}

} // namespace Nobrel::Sync
