#pragma once

#include "net/SyncSettings.h"

#include <memory>
#include <string>

namespace Nobrel::Sync {

class FSSyncDB;

/// The server settings in the database's CONFIG table (key "config"). The five
/// credentials ("password", "sha1password", "remoteans", "sha1remoteans" and
/// the client key's pass phrase) are stored only through the platform's secret
/// store: in the desktop's keyring when one answers (the database keeps a
/// reference to the item), else in its protected form. A value stored
/// unprotected by an older client is read as stored and protected the next
/// time it is written.
/// Call on one thread at a time (the GUI thread).
class ServerSettings
{
public:
    static const char* const KEY;
    /// The pass phrase of the client certificate's key. Never part of the
    /// configuration record: it goes to the connector's TLS set-up alone.
    static const char* const CLIENT_KEY_PASSPHRASE;

    explicit ServerSettings(std::shared_ptr<FSSyncDB> db);

    /// The stored settings ("url", "profile", "password", "sha1password",
    /// "remoteans", "sha1remoteans" when it is set, "hostname", "friendlyname",
    /// "os"). Empty without a database.
    SyncSettings getServerConfig() const;

    /// Stores the settings (not the client id). A new account profile first
    /// drops the records and the activity of the previous one (clientId names
    /// the local store). A new password is stored with its SHA-1 digest; without
    /// one the given digest is stored and the password is left as it is. An
    /// empty friendly name leaves the stored one. For the same account, an
    /// empty digest or secret answer leaves a stored one that cannot be read
    /// now (the keyring locked): the caller only saw it as empty.
    /// False when a value could not be stored (a credential that cannot be
    /// protected is not stored at all).
    bool setServerConfig(const SyncSettings& record, const std::string& clientId);

    /// One value of key "config"; credentials come back unprotected (empty when
    /// the protected form cannot be read, e.g. the key file was replaced).
    std::string getValue(const std::string& name) const;
    bool setValue(const std::string& name, const std::string& value);

    /// Moves credentials stored in the key file's form or unprotected into the
    /// desktop's keyring, when one answers; nothing is done without one. A value
    /// that cannot be moved stays as it was. False when one could not be moved.
    bool moveCredentialsToKeyring();
    /// Removes this database's credentials from the keyring (before the
    /// settings are cleared); the database itself is not changed.
    void removeKeyringItems();

    /// Whether a credential is stored in the desktop's keyring and the keyring
    /// cannot be used now (locked, missing its default collection, or not
    /// answering): the settings exist but cannot be read in this session.
    bool credentialsInUnusableKeyring() const;

    static bool isCredential(const std::string& name);

private:
    /// Whether a credential is stored but cannot be read in this session.
    bool unreadableNow(const std::string& name) const;
    /// The keyring item's name of a credential, unique to this database.
    bool secretName(const std::string& name, std::string& itemName);

    std::shared_ptr<FSSyncDB> _db;
};

} // namespace Nobrel::Sync
