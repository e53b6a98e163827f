/*
 * Checks where credentials end up and what is read back in sessions with and without a usable
 * keyring. Values are written through the settings object, then the raw text in the database is
 * inspected: "ss1:" starts a reference to a keyring item, "enc1:" starts text protected with the
 * key file, and anything else is plain. Changing the bus address, locking the keyring or opting
 * out plays the different sessions against the same database. A separate move step, meant for
 * program start, carries readable values into the keyring once there is one. The fixtures supply
 * temporary folders, so each test begins with an empty database.
 */
#include "app/ServerSettings.h"
#include "local/FSSyncDB.h"
#include "platform/Platform.h"
#include "platform/SecretServiceStore.h"
#include "support/Util.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

using namespace Nobrel::Sync;
using Nobrel::Platform::SecretServiceStore;
using Nobrel::Test::PrivateKeyring;
using Nobrel::Test::ScopedEnv;
using Nobrel::Test::TempDir;
using Nobrel::Test::settingsFrom;

namespace {

// These must be distinctive and differ from one another: expectNoSecret looks for them in raw file
// bytes, where a short or common word could turn up by chance.
const char* const kPassword = "Correct-Horse-77";
const char* const kAnswer = "Bluebell-The-Cat";
const char* const kPassphrase = "Key-Pass-Phrase-9";

/// Settings in a real database, with the key file in a folder of the test's own.
class SettingsTestBase : public ::testing::Test
{
protected:
    // Order matters in this fixture: members are built from top to bottom and destroyed in
    // reverse. Both folders must exist before the variable and the database that use them, and
    // must outlive them.
    TempDir home;
    TempDir data;
    // The key file is looked for under this folder, as nobrelsync/key, so tests can check whether
    // one was made.
    ScopedEnv configHome{"XDG_CONFIG_HOME", home.path()};

    // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns void. A
    // failed opening is recorded and the test goes on with the handle it got.
    static std::shared_ptr<FSSyncDB> openDb(const TempDir& folder)
    {
        auto d = std::make_shared<FSSyncDB>();
        EXPECT_TRUE(d->openDB(folder.file("syncclient.db"), ""));
        return d;
    }

    // Reads past ServerSettings, so it shows the reference or protected text and not the
    // credential behind it. A name without a row gives "". It follows the db member, so a test
    // that replaces db reads the new database from then on.
    std::string stored(const std::string& name) const { return db->getConfig(ServerSettings::KEY, name, ""); }

    // Makes protected text without going through ServerSettings, so that a test can plant a row as
    // an earlier session without a keyring would have left it.
    static std::string keyFileForm(const std::string& plain)
    {
        std::string text;
        EXPECT_TRUE(Nobrel::Platform::Platform::instance().protectData(plain, text));
        // rfind with position 0 can match at the very start alone, which makes it a test for a
        // prefix; the same form is used throughout.
        EXPECT_EQ(text.rfind("enc1:", 0), 0u);
        return text;
    }

    /// The value of the keyring item a reference names.
    static std::string itemValue(const std::string& reference, bool& found)
    {
        std::string value;
        found = false;
        EXPECT_EQ(reference.rfind("ss1:", 0), 0u) << reference;
        // The name of the item is what follows the four characters "ss1:". The lookup must succeed
        // even when the item is gone: success with found false means "no such item", while a
        // keyring that cannot be asked makes the call itself fail.
        EXPECT_TRUE(SecretServiceStore::lookup(reference.substr(4), value, found));
        return value;
    }

    /// Every byte the database keeps on disk, journal files included, after it
    /// is closed.
    std::string databaseBytes(const TempDir* folder = nullptr)
    {
        // Closing first lets the database finish its writing. The db member is closed from here
        // on, so a test calls this after its last read or write.
        db->closeDB();
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator((folder ? *folder : data).path()))
            all += Nobrel::Test::readFile(entry.path().string());
        return all;
    }

    // The digest of the password is searched for as well, since it is stored as a credential of
    // its own and would give something away if left readable.
    static void expectNoSecret(const std::string& bytes)
    {
        for (const std::string& secret : {std::string(kPassword), Nobrel::Util::getSHA1Hash(kPassword),
                                         std::string(kAnswer), std::string(kPassphrase)})
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }

    // Last on purpose: it opens a file in the data folder, which has to exist by then.
    std::shared_ptr<FSSyncDB> db = openDb(data);
};

/// Settings with a real GNOME Keyring on a private bus.
class KeyringSettingsTest : public SettingsTestBase
{
protected:
    // A reference, so the keyring does not end with the fixture. Items are kept apart by data
    // folder, not by test.
    PrivateKeyring& keyring = PrivateKeyring::shared();
    // Needs the keyring above for its address. Tests override the variable again in an inner scope
    // to play a session without a keyring.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", keyring.address()};

    // A failed ASSERT in SetUp keeps the test body from running, so a missing keyring shows up
    // here and not as a string of wrong values later.
    void SetUp() override
    {
        ASSERT_TRUE(keyring.started());
        ASSERT_TRUE(SecretServiceStore::available());
    }
};

/// Settings in a session whose keyring cannot be used; each test makes its own.
class UnusableKeyringTest : public SettingsTestBase
{
protected:
    using Clock = std::chrono::steady_clock;

    // Measured on the steady clock, so setting the system time during a test cannot stretch or
    // shrink the result.
    static std::chrono::milliseconds since(Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
};

} // namespace

TEST_F(KeyringSettingsTest, CredentialsGoToTheKeyringAndTheDatabaseKeepsOnlyReferences)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"url", "https://home.example:8443"},
                                                       {"profile", "alice"},
                                                       {"password", kPassword},
                                                       {"remoteans", kAnswer}}),
                                         "client-1"));
    // Takes the path for a single setting, where the call above stored a whole configuration; both
    // have to recognise a credential by its name.
    ASSERT_TRUE(settings.setValue(ServerSettings::CLIENT_KEY_PASSPHRASE, kPassphrase));

    // "sha1password" was not among the settings given above, yet it must be stored, and as a
    // reference like the others.
    for (const std::string name : {"password", "sha1password", "remoteans", ServerSettings::CLIENT_KEY_PASSPHRASE})
        EXPECT_EQ(stored(name).rfind("ss1:", 0), 0u) << name << ": " << stored(name);
    bool found = false;
    EXPECT_EQ(itemValue(stored("password"), found), kPassword);
    EXPECT_TRUE(found);

    // Reading resolves the references, so callers get the values themselves and need not know
    // where they were kept.
    const Nobrel::SyncSettings config = settings.getServerConfig();
    EXPECT_EQ(config.password, kPassword);
    EXPECT_EQ(config.sha1Password, Nobrel::Util::getSHA1Hash(kPassword));
    EXPECT_EQ(config.remoteAnswer, kAnswer);
    EXPECT_EQ(settings.getValue(ServerSettings::CLIENT_KEY_PASSPHRASE), kPassphrase);
    EXPECT_EQ(config.url, "https://home.example:8443");

    // No key file was needed for any of it.
    EXPECT_FALSE(std::filesystem::exists(home.file("nobrelsync/key")));
    const std::string bytes = databaseBytes();
    expectNoSecret(bytes);
    EXPECT_NE(bytes.find("home.example"), std::string::npos); // the file is readable at all
}

TEST_F(KeyringSettingsTest, HowAStoredValueIsRead)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setValue("password", kPassword));
    const std::string reference = stored("password");
    ASSERT_EQ(reference.rfind("ss1:", 0), 0u);

    struct Case
    {
        const char* what;
        // A function and not a ready string, because some forms take work to make: an item is
        // stored and removed again, or a text is protected. It runs in the loop while the keyring
        // can still be reached.
        std::function<std::string()> storedText;
        bool keyring;
        std::string expected;
    };
    const Case cases[] = {
        {"a reference to an item", [&] { return reference; }, true, kPassword},
        {"a reference without a keyring now", [&] { return reference; }, false, ""},
        {"a reference to an item that is gone",
         [&] {
             // Storing and then removing the item gives a reference that is well formed but names
             // nothing.
             EXPECT_TRUE(SecretServiceStore::store("gone/password", "x"));
             EXPECT_TRUE(SecretServiceStore::remove("gone/password"));
             return std::string("ss1:gone/password");
         },
         true, ""},
        {"the key file's form", [] { return keyFileForm(kAnswer); }, true, kAnswer},
        {"the key file's form without a keyring", [] { return keyFileForm(kAnswer); }, false, kAnswer},
        {"the key file's form under another key", [] { return std::string("enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"); }, true, ""},
        {"unprotected, from an older client", [] { return std::string("legacy-plain"); }, true, "legacy-plain"},
        {"unprotected without a keyring", [] { return std::string("legacy-plain"); }, false, "legacy-plain"},
    };
    for (const Case& c : cases)
    {
        // Each form is planted under "remoteans", even the reference made for the password, and
        // the first row still gives the password back. The stored text decides how it is read, not
        // the name of the setting.
        ASSERT_TRUE(db->setConfig(ServerSettings::KEY, "remoteans", c.storedText()));
        // Held by a pointer so that the override can be made conditionally and still last until
        // the end of this round. It comes after storedText(), which may need the bus.
        std::unique_ptr<ScopedEnv> noBus;
        if (!c.keyring)
            noBus = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // A reference that cannot be followed reads as empty, so the "ss1:" text itself is not
        // handed out as if it were a password.
        EXPECT_EQ(settings.getValue("remoteans"), c.expected) << c.what;
    }
}

TEST_F(KeyringSettingsTest, StoredValuesMoveToTheKeyringAtTheFirstStartThatFindsOne)
{
    // Plants what earlier sessions may have left: three values in the key file's form, one plain,
    // and a profile name that is no credential and has to stay readable in the database.
    ASSERT_TRUE(db->setConfig(ServerSettings::KEY, "password", keyFileForm(kPassword)));
    ASSERT_TRUE(db->setConfig(ServerSettings::KEY, "sha1password", keyFileForm(Nobrel::Util::getSHA1Hash(kPassword))));
    ASSERT_TRUE(db->setConfig(ServerSettings::KEY, ServerSettings::CLIENT_KEY_PASSPHRASE, keyFileForm(kPassphrase)));
    ASSERT_TRUE(db->setConfig(ServerSettings::KEY, "remoteans", "legacy-plain"));
    ASSERT_TRUE(db->setConfig(ServerSettings::KEY, "profile", "alice"));
    ServerSettings settings(db);

    {
        // A session without a keyring leaves everything as it is.
        ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // True here means that nothing went wrong, not that something was moved.
        EXPECT_TRUE(settings.moveCredentialsToKeyring());
        EXPECT_EQ(stored("password").rfind("enc1:", 0), 0u);
        EXPECT_EQ(stored("remoteans"), "legacy-plain");
    }

    EXPECT_TRUE(settings.moveCredentialsToKeyring());
    for (const std::string name : {"password", "sha1password", "remoteans", ServerSettings::CLIENT_KEY_PASSPHRASE})
        EXPECT_EQ(stored(name).rfind("ss1:", 0), 0u) << name << ": " << stored(name);
    EXPECT_EQ(stored("sha1remoteans"), ""); // nothing made of nothing
    EXPECT_EQ(stored("profile"), "alice");

    // The moved values must read the same as before, whichever of the two forms they came from.
    const Nobrel::SyncSettings config = settings.getServerConfig();
    EXPECT_EQ(config.password, kPassword);
    EXPECT_EQ(config.sha1Password, Nobrel::Util::getSHA1Hash(kPassword));
    EXPECT_EQ(config.remoteAnswer, "legacy-plain");
    EXPECT_EQ(settings.getValue(ServerSettings::CLIENT_KEY_PASSPHRASE), kPassphrase);

    // A second start has nothing left to move.
    const std::string reference = stored("password");
    // References are skipped, so the move can run at every start without making new items or
    // changing the stored text.
    EXPECT_TRUE(settings.moveCredentialsToKeyring());
    EXPECT_EQ(stored("password"), reference);
    expectNoSecret(databaseBytes());
}

TEST_F(KeyringSettingsTest, AValueThatCannotBeReadStaysAsItWas)
{
    const std::string foreign = "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The key file of this test cannot open this text, so there is no value to hand to the
    // keyring.
    ASSERT_TRUE(db->setConfig(ServerSettings::KEY, "password", foreign));
    ASSERT_TRUE(db->setConfig(ServerSettings::KEY, "remoteans", keyFileForm(kAnswer)));
    ServerSettings settings(db);
    // One unreadable value makes the result false but does not stop the rest: the password stays
    // behind while "remoteans" still moves. Replacing the unreadable text would destroy the one
    // copy there is.
    EXPECT_FALSE(settings.moveCredentialsToKeyring());
    EXPECT_EQ(stored("password"), foreign);
    EXPECT_EQ(stored("remoteans").rfind("ss1:", 0), 0u);
    EXPECT_EQ(settings.getValue("remoteans"), kAnswer);
}

TEST_F(KeyringSettingsTest, ASessionWithoutTheKeyringNeitherLosesNorOverwritesTheValues)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"profile", "alice"}, {"password", kPassword}}), "client-1"));
    const std::string reference = stored("password");
    const std::string digestReference = stored("sha1password");
    {
        ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // The references are there but cannot be followed, so both values read as empty. The
        // checks after this make sure that the emptiness is not written back.
        const Nobrel::SyncSettings config = settings.getServerConfig();
        EXPECT_EQ(config.password, "");
        EXPECT_EQ(config.sha1Password, "");
        EXPECT_TRUE(settings.moveCredentialsToKeyring());
        EXPECT_EQ(stored("password"), reference);
        EXPECT_EQ(stored("sha1password"), digestReference);
    }
    // The inner override has ended and the bus is back, so the untouched reference leads to the
    // old password again.
    EXPECT_EQ(settings.getServerConfig().password, kPassword);

    {
        // The user storing new settings there gets the key file's form.
        ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // The reference in the row is replaced by protected text, while the item in the keyring
        // still holds the old password until the move below.
        ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"profile", "alice"}, {"password", "New-Pass-5"}}), "client-1"));
        EXPECT_EQ(stored("password").rfind("enc1:", 0), 0u);
        EXPECT_EQ(settings.getValue("password"), "New-Pass-5");
    }
    // ...and the next start with a keyring moves it there, over the old item.
    EXPECT_TRUE(settings.moveCredentialsToKeyring());
    // The same reference as at first, although the value is new: the item's name does not depend
    // on what it holds. The move therefore overwrites the old password instead of leaving it
    // beside the new one.
    EXPECT_EQ(stored("password"), reference);
    EXPECT_EQ(settings.getValue("password"), "New-Pass-5");
}

TEST_F(KeyringSettingsTest, ClearedSettingsTakeTheirItemsAlong)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setServerConfig(
        settingsFrom({{"profile", "alice"}, {"password", kPassword}, {"remoteans", kAnswer}}), "client-1"));
    // Kept aside because the row for the answer is about to be emptied, and the item can then be
    // asked for by its old reference alone.
    const std::string password = stored("password");
    const std::string answer = stored("remoteans");

    // Another account without a remote answer: its item goes, the others are replaced in place.
    ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"profile", "bob"}, {"password", "Bobs-Pass-1"}}), "client-1"));
    // With a usable keyring an empty answer means that there is none, so both row and item go. In
    // a locked session the same empty value can mean "could not be read", which a later test
    // covers.
    EXPECT_EQ(stored("remoteans"), "");
    bool found = true;
    itemValue(answer, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(stored("password"), password);
    EXPECT_EQ(itemValue(password, found), "Bobs-Pass-1");

    // Takes away the items behind the references; the password then reads as empty even though the
    // keyring itself still works.
    settings.removeKeyringItems();
    itemValue(password, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(settings.getValue("password"), "");
}

TEST_F(KeyringSettingsTest, TwoDataFoldersNeverShareAnItem)
{
    TempDir otherData;
    std::shared_ptr<FSSyncDB> other = openDb(otherData);
    // Both use the same keyring and the same setting name and differ just in their database, so
    // the reference has to carry something that tells the folders apart.
    ServerSettings mine(db);
    ServerSettings theirs(other);
    ASSERT_TRUE(mine.setValue("password", kPassword));
    ASSERT_TRUE(theirs.setValue("password", "Other-Pass-2"));

    EXPECT_NE(stored("password"), other->getConfig(ServerSettings::KEY, "password", ""));
    EXPECT_EQ(mine.getValue("password"), kPassword);
    EXPECT_EQ(theirs.getValue("password"), "Other-Pass-2");
    // Clearing one folder's items must leave the other's alone, or removing one set of data would
    // lose the password of another.
    theirs.removeKeyringItems();
    EXPECT_EQ(mine.getValue("password"), kPassword);
}

TEST_F(KeyringSettingsTest, TheNoKeyringVariableKeepsTheSettingsInTheKeyFile)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setValue("password", kPassword));
    const std::string reference = stored("password");
    // Set after the password went to the keyring and in force until the test ends, so both kinds
    // of stored text are met under it.
    ScopedEnv optOut("NOBRELSYNC_NO_KEYRING", "1");
    EXPECT_FALSE(SecretServiceStore::available());
    ASSERT_TRUE(settings.setValue("remoteans", kAnswer));
    EXPECT_EQ(stored("remoteans").rfind("enc1:", 0), 0u) << stored("remoteans");
    EXPECT_EQ(settings.getValue("remoteans"), kAnswer);
    // The opt-out also covers reading: a reference made earlier gives nothing while the variable
    // is set.
    EXPECT_EQ(settings.getValue("password"), "");
    EXPECT_TRUE(settings.moveCredentialsToKeyring());
    // The move goes one way. With the keyring switched off the reference is left as it is, ready
    // for a session that may use it again.
    EXPECT_EQ(stored("password"), reference);
}

// No test here has a time-out of its own: the keyring's bound is what makes
// them end, and ctest's TIMEOUT fails one that hangs because the bound is gone.

TEST_F(UnusableKeyringTest, SettingsGoToTheKeyFileAndNothingWaits)
{
    using Kind = PrivateKeyring::Kind;
    // The longest the store may wait for a keyring that does not answer. The row for that kind
    // allows this time plus two seconds; the other kinds have to be found unusable without waiting
    // it out.
    const auto bound = std::chrono::milliseconds(SecretServiceStore::BOUND_MS);
    struct Case
    {
        Kind kind;
        /// How long the first look for the keyring may take.
        std::chrono::milliseconds firstLook;
    };
    const Case cases[] = {
        {Kind::Locked, std::chrono::seconds(2)},
        {Kind::NeverCreated, std::chrono::seconds(3)}, // D-Bus activation starts GNOME Keyring first
        {Kind::NoService, std::chrono::seconds(2)},
        {Kind::Unanswering, bound + std::chrono::seconds(2)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(PrivateKeyring::describe(c.kind));
        // A fresh data folder for each kind, so no row is carried over from the one before. The
        // home folder is the fixture's and stays the same throughout.
        TempDir caseData;
        PrivateKeyring keyring(c.kind);
        ASSERT_TRUE(keyring.started());

        Clock::time_point start = Clock::now();
        EXPECT_FALSE(SecretServiceStore::available());
        EXPECT_LT(since(start), c.firstLook);
        std::string value;
        // Starts as true, so the false expected below has to come from lookup itself.
        bool found = true;
        EXPECT_FALSE(SecretServiceStore::lookup("password", value, found));
        EXPECT_FALSE(found);
        EXPECT_FALSE(SecretServiceStore::store("password", kPassword));

        // Everything after the first look is as quick as without any keyring:
        // a keyring that never answered costs its bound once, not once a value.
        start = Clock::now();
        // Replaces the fixture's database, because stored() and databaseBytes() work on this
        // member; the settings object must be made after it to write to the same one.
        db = openDb(caseData);
        ServerSettings settings(db);
        ASSERT_TRUE(settings.setServerConfig(
            settingsFrom({{"profile", "alice"}, {"password", kPassword}, {"remoteans", kAnswer}}), "client-1"));
        ASSERT_TRUE(settings.setValue(ServerSettings::CLIENT_KEY_PASSPHRASE, kPassphrase));
        for (const std::string name : {"password", "sha1password", "remoteans", ServerSettings::CLIENT_KEY_PASSPHRASE})
            EXPECT_EQ(stored(name).rfind("enc1:", 0), 0u) << name << ": " << stored(name);
        const Nobrel::SyncSettings config = settings.getServerConfig();
        EXPECT_EQ(config.password, kPassword);
        EXPECT_EQ(config.remoteAnswer, kAnswer);
        EXPECT_EQ(settings.getValue(ServerSettings::CLIENT_KEY_PASSPHRASE), kPassphrase);
        // Nothing moves, and nothing is said to be locked away.
        EXPECT_TRUE(settings.moveCredentialsToKeyring());
        EXPECT_EQ(stored("password").rfind("enc1:", 0), 0u);
        // The rows hold protected text and no references, so no credential depends on the keyring,
        // however unusable it is.
        EXPECT_FALSE(settings.credentialsInUnusableKeyring());
        EXPECT_LT(since(start), std::chrono::seconds(3));
        EXPECT_TRUE(std::filesystem::exists(home.file("nobrelsync/key")));
        expectNoSecret(databaseBytes(&caseData));
    }
}

TEST_F(UnusableKeyringTest, AReferenceIntoAKeyringLockedSinceFailsClearlyAndStays)
{
    // Made without a kind, it is a keyring that works at first, so the credentials really go into
    // it before it is locked.
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.started());
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setServerConfig(
        settingsFrom({{"profile", "alice"}, {"password", kPassword}, {"remoteans", kAnswer}}), "client-1"));
    // The references are noted while the keyring is open; the checks after locking compare with
    // them to show that the rows were not rewritten.
    const std::string reference = stored("password");
    const std::string digestReference = stored("sha1password");
    const std::string answerReference = stored("remoteans");
    ASSERT_EQ(reference.rfind("ss1:", 0), 0u);
    EXPECT_FALSE(settings.credentialsInUnusableKeyring());

    ASSERT_TRUE(keyring.lock());
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SecretServiceStore::available());
    // A failure, not "no such value".
    std::string value;
    bool found = true;
    // A locked keyring makes the call fail. Success with found false would say that the item does
    // not exist, and a caller could then drop a reference that is still good.
    EXPECT_FALSE(SecretServiceStore::lookup(reference.substr(4), value, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(value, "");

    const Nobrel::SyncSettings config = settings.getServerConfig();
    EXPECT_EQ(config.password, "");
    EXPECT_EQ(config.sha1Password, "");
    // Settings that are no credentials come from the database and can be read whatever state the
    // keyring is in.
    EXPECT_EQ(config.profile, "alice");
    // True takes both conditions: references in the rows and a keyring that cannot be used. Before
    // locking, the same rows gave false.
    EXPECT_TRUE(settings.credentialsInUnusableKeyring());
    // A start in the locked session leaves the references alone.
    EXPECT_TRUE(settings.moveCredentialsToKeyring());
    EXPECT_EQ(stored("password"), reference);
    EXPECT_EQ(stored("sha1password"), digestReference);
    EXPECT_LT(since(start), std::chrono::seconds(3));

    // Settings saved again in the locked session, as read there (the digest and
    // the secret answer empty), leave the references of the same account.
    Nobrel::SyncSettings resaved = config;
    resaved.url = "http://elsewhere.example";
    // The empty credentials in this copy mean "could not be read", not "cleared". Taking them at
    // their word would drop the references and lose the values for good once the keyring is
    // unlocked.
    EXPECT_TRUE(settings.setServerConfig(resaved, "client-1"));
    EXPECT_EQ(stored("sha1password"), digestReference);
    EXPECT_EQ(stored("remoteans"), answerReference);
    EXPECT_EQ(settings.getValue("url"), "http://elsewhere.example");

    // Unlocked again, the values are there as they were.
    ASSERT_TRUE(keyring.unlock());
    EXPECT_TRUE(SecretServiceStore::available());
    // The password's own reference also outlived the save with an empty password, as the value can
    // be read again.
    EXPECT_EQ(settings.getValue("password"), kPassword);
    EXPECT_EQ(settings.getServerConfig().sha1Password, Nobrel::Util::getSHA1Hash(kPassword));
    EXPECT_EQ(settings.getValue("remoteans"), kAnswer);
    EXPECT_FALSE(settings.credentialsInUnusableKeyring());

    // Another account's settings do not keep this one's.
    ASSERT_TRUE(keyring.lock());
    // Just the profile differs from the save before, so it is what tells one account from another.
    resaved.profile = "bob";
    EXPECT_TRUE(settings.setServerConfig(resaved, "client-1"));
    // The opposite of the save for the same account: a reference kept here would give bob the
    // digest and the answer of alice as soon as the keyring is unlocked.
    EXPECT_EQ(stored("sha1password"), "");
    EXPECT_EQ(stored("remoteans"), "");
}
