/*
 * Stores the server settings as named values under one database key and keeps the credentials
 * among them protected through the platform. A credential's row may hold plain text, a locally
 * protected form or a reference to a keyring item, and secretForm tells which. getValue and
 * setValue hide that difference, and getServerConfig and setServerConfig build on them to read and
 * write a whole SyncSettings. Replacing or moving a secret touches both the keyring and the
 * database, so the order of steps keeps the row pointing at something that still exists.
 */
#include "app/ServerSettings.h"

#include "local/FSSyncDB.h"
#include "platform/Platform.h"
#include "support/DataSyncStore.h"
#include "support/Util.h"

#include <Poco/Logger.h>
#include <Poco/UUIDGenerator.h>

namespace Nobrel::Sync {

namespace {

using SecretForm = Platform::Platform::SecretForm;

/// Names this database's keyring items: two data folders of one user never
/// share one.
const char* const SECRET_ID_KEY = "APP";
const char* const SECRET_ID_NAME = "SECRETID";

// The loops over credentials use this list while isCredential compares the same five names itself,
// so a new credential must be added to both. CLIENT_KEY_PASSPHRASE is defined further down, but a
// string literal initializes it statically, so it already has its value when this array is filled.
const char* const CREDENTIALS[] = {"password", "sha1password", "remoteans", "sha1remoteans",
                                   ServerSettings::CLIENT_KEY_PASSPHRASE};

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
    Platform::Platform& platform = Platform::Platform::instance();
    // A credential still stored in plain form is returned as it stands; only the other forms go
    // through readSecret.
    if (!isCredential(name) || platform.secretForm(stored) == SecretForm::Plain)
        return stored;
    std::string plain;
    if (!platform.readSecret(stored, plain))
    {
        // Never hand the protected text on as if it were the secret. The
        // stored reference stays as it is, to be read once the keyring is.
        const bool keyring = platform.secretForm(stored) == SecretForm::Keyring;
        Poco::Logger::get("Sync").error("Unable to read the protected value of " + name +
                                        (keyring ? " (it is in the desktop keyring, which is locked or not "
                                                   "available now)"
                                                 : ""));
        return {};
    }
    return plain;
}

// Tells a credential that is stored but cannot be read now from one that was never set; getValue
// returns an empty string for both. Needs a database, which setServerConfig has checked before it
// calls this.
bool ServerSettings::unreadableNow(const std::string& name) const
{
    const std::string stored = _db->getConfig(KEY, name, "");
    Platform::Platform& platform = Platform::Platform::instance();
    std::string plain;
    return !stored.empty() && platform.secretForm(stored) != SecretForm::Plain && !platform.readSecret(stored, plain);
}

bool ServerSettings::credentialsInUnusableKeyring() const
{
    if (!_db)
        return false;
    Platform::Platform& platform = Platform::Platform::instance();
    // The first credential found in the keyring settles the answer, because availability is asked
    // of the keyring as a whole. When none is kept there the result is false, even if the keyring
    // is unavailable.
    for (const char* name : CREDENTIALS)
        if (platform.secretForm(_db->getConfig(KEY, name, "")) == SecretForm::Keyring)
            return !platform.secretKeyringAvailable();
    return false;
}

bool ServerSettings::secretName(const std::string& name, std::string& itemName)
{
    std::string id = _db->getConfig(SECRET_ID_KEY, SECRET_ID_NAME, "");
    if (id.empty())
    {
        id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        // The new identifier must be stored before a name is built from it. Otherwise the next
        // call would generate another one, and items saved under the first would no longer be
        // found by name.
        if (!_db->setConfig(SECRET_ID_KEY, SECRET_ID_NAME, id))
            return false;
    }
    itemName = id + "/" + name;
    return true;
}

bool ServerSettings::setValue(const std::string& name, const std::string& value)
{
    if (!_db)
        return false;
    if (!isCredential(name))
        return _db->setConfig(KEY, name, value);

    Platform::Platform& platform = Platform::Platform::instance();
    const std::string old = _db->getConfig(KEY, name, "");
    std::string stored;
    std::string itemName;
    // An empty value skips the protection and leaves the stored text empty, which is how a
    // credential is cleared. For other values a failure ends here, before the row is changed, so
    // the secret is never written unprotected by this method.
    if (!value.empty() && (!secretName(name, itemName) || !platform.storeSecret(itemName, value, stored)))
    {
        Poco::Logger::get("Sync").error("Unable to protect " + name + "; it is not stored");
        return false;
    }
    // The row is switched before the old item is removed, so a failed write leaves a reference
    // whose item has not been deleted.
    if (!_db->setConfig(KEY, name, stored))
        return false;
    // An item no longer referred to goes (an item overwritten in place stays).
    if (old != stored && platform.secretForm(old) == SecretForm::Keyring)
        platform.removeSecret(old);
    return true;
}

bool ServerSettings::moveCredentialsToKeyring()
{
    if (!_db)
        return false;
    Platform::Platform& platform = Platform::Platform::instance();
    bool pending = false;
    for (const char* name : CREDENTIALS)
    {
        // This first pass only looks for something to move, so the keyring is not asked for when
        // all credentials are empty or already in it.
        const std::string stored = _db->getConfig(KEY, name, "");
        pending = pending || (!stored.empty() && platform.secretForm(stored) != SecretForm::Keyring);
    }
    // Without a keyring everything stays as it is, to move at a later start.
    if (!pending || !platform.secretKeyringAvailable())
        return true;

    bool ok = true;
    for (const char* name : CREDENTIALS)
    {
        const std::string stored = _db->getConfig(KEY, name, "");
        const SecretForm form = platform.secretForm(stored);
        if (stored.empty() || form == SecretForm::Keyring)
            continue;
        // Right as it is for the plain form; for the local form readSecret replaces it with the
        // decoded secret.
        std::string plain = stored;
        std::string moved;
        std::string itemName;
        if ((form == SecretForm::Local && !platform.readSecret(stored, plain)) || !secretName(name, itemName) ||
            !platform.storeSecret(itemName, plain, moved))
        {
            Poco::Logger::get("Sync").error("Unable to move " + std::string(name) +
                                            " to the keyring; it is kept as it was");
            ok = false;
            continue;
        }
        // The keyring refused it after all: it stays, to move at a later start.
        if (platform.secretForm(moved) != SecretForm::Keyring)
        {
            ok = false;
            continue;
        }
        // Until this write succeeds the row still holds the secret in its earlier form. If it
        // fails, the new item has no row referring to it and is removed again.
        if (!_db->setConfig(KEY, name, moved))
        {
            platform.removeSecret(moved);
            ok = false;
            continue;
        }
        Poco::Logger::get("Sync").information("Moved " + std::string(name) + " to the keyring");
    }
    return ok;
}

// Removes the items only; the rows that refer to them are left unchanged.
void ServerSettings::removeKeyringItems()
{
    if (!_db)
        return;
    Platform::Platform& platform = Platform::Platform::instance();
    for (const char* name : CREDENTIALS)
    {
        const std::string stored = _db->getConfig(KEY, name, "");
        if (platform.secretForm(stored) == SecretForm::Keyring)
            platform.removeSecret(stored);
    }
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
    // Assigned only when there is a value, so an absent one keeps the default of SyncSettings,
    // whereas sha1Password is set even when empty.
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
    // Must be worked out before "profile" is overwritten below. An empty stored profile counts as
    // the same account, so a first set-up clears nothing, while going from "anna" to "ben" does.
    const bool sameAccount = storedProfile.empty() || storedProfile == newProfile;
    if (!sameAccount)
    {
        DataSync::DataSyncStore store;
        _db->loadDataStore(clientId, store);
        _db->clearDataStore(store);
        _db->clearActivity();
    }

    bool ok = true;
    const std::string& friendly = record.friendlyName;
    // An empty friendly name leaves the stored one in place. Here and below setValue stands to the
    // left of &&, so it still runs after an earlier failure and the result remembers that failure.
    if (!friendly.empty())
        ok = setValue("friendlyname", friendly) && ok;
    ok = setValue("url", record.url) && ok;
    ok = setValue("profile", newProfile) && ok;

    const std::string& password = record.password;
    if (!password.empty())
    {
        // With a password given, its digest is computed here and the record's own sha1Password is
        // ignored.
        ok = setValue("sha1password", Util::getSHA1Hash(password)) && ok;
        ok = setValue("password", password) && ok;
    }
    else
    {
        const std::string digest = record.sha1Password.value_or(std::string());
        // getServerConfig gives an empty digest when the keyring is locked, and saving that record
        // back would wipe the stored one. So the write is skipped when the digest is empty, the
        // account is unchanged and the stored value is unreadable now. An empty digest over a
        // readable value clears it, and another account always overwrites, so the previous
        // account's digest is not kept on purpose.
        if (!(digest.empty() && sameAccount && unreadableNow("sha1password")))
            ok = setValue("sha1password", digest) && ok;
    }
    // The same guard as for the digest: an empty answer does not replace one that merely cannot be
    // read at the moment.
    if (!(record.remoteAnswer.empty() && sameAccount && unreadableNow("remoteans")))
        ok = setValue("remoteans", record.remoteAnswer) && ok;
    ok = setValue("os", record.serverOs) && ok;
    return ok;
}

} // namespace Nobrel::Sync
