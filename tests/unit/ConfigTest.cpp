/*
 * Checks how the client keeps its configuration: the XML start-up file, the data folder rules, the
 * server settings stored in the database, and the log file. Tests work on real files in temporary
 * directories, and often read the result back by a second route, such as VariantRow or the raw
 * database bytes, so that a value is seen as stored and not just as returned. The settings tests
 * share a fixture that opens a database in one directory and points XDG_CONFIG_HOME at another.
 * What protects stored secrets depends on that second directory, so a test can switch it to make
 * earlier secrets unreadable.
 */
#include "app/ClientConfigFile.h"
#include "app/DataLocations.h"
#include "app/Logging.h"
#include "app/ServerSettings.h"
#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "support/DataSyncStore.h"
#include "support/Util.h"
#include "support/VariantRow.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSettings.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>


using namespace Nobrel::Sync;
using Nobrel::Test::ScopedEnv;
using Nobrel::Test::TempDir;
using Nobrel::Test::settingsFrom;

namespace {

// Member order matters here. The directories come first because the later initialisers use their
// paths, and because members are destroyed in reverse, which lets go of the database before its
// directory goes away.
class SettingsTest : public ::testing::Test
{
protected:
    TempDir home;
    TempDir data;
    ScopedEnv configHome{"XDG_CONFIG_HOME", home.path()};
    // The key file's form; never the keyring of the session running the tests.
    ScopedEnv noKeyring{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    // This runs openDb() during construction, so data has to be declared above it.
    std::shared_ptr<FSSyncDB> db = openDb();

    std::shared_ptr<FSSyncDB> openDb()
    {
        auto d = std::make_shared<FSSyncDB>();
        // EXPECT and not ASSERT: a fatal assertion needs a function returning void. A failed open
        // is therefore recorded, and the unopened object is still returned.
        EXPECT_TRUE(d->openDB(data.file("syncclient.db"), ""));
        return d;
    }

    /// Every byte the database keeps on disk, journal files included.
    std::string databaseBytes() const
    {
        std::string all;
        // The order of directory entries is unspecified and subdirectories are not entered.
        // Callers may therefore search the result for text but not rely on where in it the text
        // stands.
        for (const auto& entry : std::filesystem::directory_iterator(data.path()))
            all += Nobrel::Test::readFile(entry.path().string());
        return all;
    }
};

} // namespace

TEST(ClientConfigFile, MissingFileIsCreatedWithDefaultsAndKeysSurvive)
{
    TempDir dir;
    ClientConfigFile file(dir.file("syncclientconfig.xml"));
    bool readFailed = false;
    // The first read finds no file. It reports that through the flag, still returns the marker,
    // and leaves a file behind with both location keys.
    EXPECT_EQ(file.valueOrDefault("syncclientlocation", &readFailed), "DEFAULT");
    EXPECT_TRUE(readFailed);
    EXPECT_EQ(file.valueOrDefault("syncfolderlocation", &readFailed), "DEFAULT");
    // The flag is written on success too. It was true after the first call, so a false here shows
    // that the second read found the file just created.
    EXPECT_FALSE(readFailed);

    Nobrel::Data::VariantRow row;
    ASSERT_TRUE(row.read(file.path()));
    EXPECT_EQ(row["syncclientlocation"].getString(), "DEFAULT");
    EXPECT_EQ(row["syncfolderlocation"].getString(), "DEFAULT");

    // Writing one key must carry the others over, since both live in the same file. The two reads
    // below check the changed key and the untouched one.
    ASSERT_TRUE(file.setValue("syncfolderlocation", "/srv/sync/"));
    EXPECT_EQ(file.valueOrDefault("syncfolderlocation"), "/srv/sync/");
    EXPECT_EQ(file.valueOrDefault("syncclientlocation"), "DEFAULT");
    // No lockmutex key has been written at this point, and a missing key means enabled.
    EXPECT_TRUE(file.lockMutexEnabled());
}

TEST(ClientConfigFile, LockMutexCanBeSwitchedOffOnly)
{
    TempDir dir;
    struct Case
    {
        bool write;
        Nobrel::Data::VariantField value;
        bool enabled;
    };
    // The first case writes no file, so it covers the default. The last stores the text "false"
    // instead of a boolean, and it must switch the lock off just the same.
    const Case cases[] = {{false, {}, true}, {true, Nobrel::Data::VariantField(false), false},
                          {true, Nobrel::Data::VariantField(true), true},
                          {true, Nobrel::Data::VariantField(std::string("false")), false}};
    int n = 0;
    for (const auto& c : cases)
    {
        std::string path = dir.file("c" + std::to_string(n++) + ".xml");
        if (c.write)
        {
            Nobrel::Data::VariantRow row;
            row["lockmutex"] = c.value;
            ASSERT_TRUE(row.write(path));
        }
        // The number shown on a failure is one above the number in the file name, because n was
        // already incremented: c0.xml is reported as 1.
        EXPECT_EQ(ClientConfigFile(path).lockMutexEnabled(), c.enabled) << n;
    }
}

TEST(ClientConfigFile, UnreadableFileIsReplacedByTheKeyWritten)
{
    TempDir dir;
    std::string path = dir.file("syncclientconfig.xml");
    Nobrel::Test::writeFile(path, "not a configuration");
    ClientConfigFile file(path);
    // Content that cannot be parsed gives the default, as a missing file does, but the read also
    // overwrites the file.
    EXPECT_EQ(file.valueOrDefault("syncfolderlocation"), "DEFAULT");
    Nobrel::Data::VariantRow row;
    ASSERT_TRUE(row.read(path));
    // Only the key that was asked for is written. A missing file, by contrast, gets both location
    // keys.
    EXPECT_EQ(row.getNumFields(), 1u);
}

TEST(DataLocations, OnlyTheExactMarkerSelectsTheDefault)
{
    struct Case
    {
        const char* value;
        const char* expected;
    };
    // Empty text selects the default as well as the marker does. The comparison is case-sensitive,
    // so lower-case "default" is taken as a path and returned unchanged.
    const Case cases[] = {{"DEFAULT", "/default"}, {"", "/default"}, {"default", "default"},
                          {"/data/folder/", "/data/folder/"}};
    for (const auto& c : cases)
        EXPECT_EQ(DataLocations::resolve(c.value, "/default"), c.expected) << c.value;
}

TEST(DataLocations, DefaultDataFolderFollowsAppData)
{
    TempDir dir;
    ScopedEnv appData("APPDATA", dir.path());
    EXPECT_EQ(DataLocations::defaultDataFolder(), dir.path() + "/NobrelSyncData/client");
}

TEST_F(SettingsTest, NewPasswordIsStoredWithItsDigestAndNeverInClear)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"url", "https://home.example:8443"},
                                                       {"profile", "alice"},
                                                       {"password", "Correct-Horse-77"},
                                                       {"remoteans", "Bluebell-The-Cat"},
                                                       {"os", "NOBREL_LINUX"}}),
                                         "client-1"));

    const Nobrel::SyncSettings config = settings.getServerConfig();
    // The password comes back in clear and its digest beside it, although the input held no
    // sha1password: storing a new password derives the digest. 40 characters is SHA-1 in
    // hexadecimal.
    EXPECT_EQ(config.password, "Correct-Horse-77");
    EXPECT_EQ(config.sha1Password, Nobrel::Util::getSHA1Hash("Correct-Horse-77"));
    EXPECT_EQ(config.sha1Password.value_or("").size(), 40u);
    EXPECT_EQ(config.remoteAnswer, "Bluebell-The-Cat");
    EXPECT_EQ(config.url, "https://home.example:8443");
    EXPECT_EQ(config.serverOs, "NOBREL_LINUX");
    EXPECT_FALSE(config.sha1RemoteAnswer); // only when set

    // The database is closed before its files are read, so that no connection is still holding or
    // writing them.
    db->closeDB();
    std::string bytes = databaseBytes();
    EXPECT_EQ(bytes.find("Correct-Horse-77"), std::string::npos);
    // The digest must be hidden too, not just the password it was made from.
    EXPECT_EQ(bytes.find(Nobrel::Util::getSHA1Hash("Correct-Horse-77")), std::string::npos);
    EXPECT_EQ(bytes.find("Bluebell-The-Cat"), std::string::npos);
    EXPECT_NE(bytes.find("home.example"), std::string::npos); // the file is readable at all
}

TEST_F(SettingsTest, WithoutNewPasswordTheDigestIsStoredAndPasswordKept)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"profile", "alice"}, {"password", "first-secret"}}), "client-1"));
    // A digest that arrives without a password replaces the stored digest alone. Afterwards the
    // two no longer belong together: the password is still "first-secret" while the digest is that
    // of "other".
    ASSERT_TRUE(settings.setServerConfig(
        settingsFrom({{"profile", "alice"}, {"sha1password", Nobrel::Util::getSHA1Hash("other")}}), "client-1"));
    EXPECT_EQ(settings.getValue("password"), "first-secret");
    EXPECT_EQ(settings.getValue("sha1password"), Nobrel::Util::getSHA1Hash("other"));
}

TEST_F(SettingsTest, UnprotectedValueReadsAsStoredAndIsProtectedOnNextWrite)
{
    // Writing through the database directly goes around ServerSettings, which leaves the value
    // stored without protection.
    ASSERT_TRUE(db->setConfig("config", "password", "legacy-plain"));
    ServerSettings settings(db);
    EXPECT_EQ(settings.getValue("password"), "legacy-plain");
    ASSERT_TRUE(settings.setValue("password", "legacy-plain"));
    // rfind with position 0 can match only at the start, so this asks whether the stored text
    // begins with the prefix. Reading alone does not convert a value; the write above did.
    EXPECT_EQ(db->getConfig("config", "password", "").rfind("enc1:", 0), 0u);
    EXPECT_EQ(settings.getValue("password"), "legacy-plain");
}

TEST_F(SettingsTest, ProtectedValueFromAnotherKeyReadsAsEmpty)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setValue("sha1remoteans", "secret-answer-digest"));
    EXPECT_EQ(settings.getServerConfig().sha1RemoteAnswer, "secret-answer-digest");

    // A new, empty configuration directory means a different key, while the database and the
    // settings object stay the same.
    TempDir otherHome;
    ScopedEnv otherKey("XDG_CONFIG_HOME", otherHome.path());
    // A value that cannot be unprotected reads as empty text instead of the stored form, and in
    // the full configuration it counts as not set.
    EXPECT_EQ(settings.getValue("sha1remoteans"), "");
    EXPECT_FALSE(settings.getServerConfig().sha1RemoteAnswer);
}

TEST_F(SettingsTest, AnotherAccountDropsRecordsAndActivity)
{
    ServerSettings settings(db);
    ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"profile", "alice"}}), "client-1"));

    Nobrel::DataSync::DataSyncStore store;
    ASSERT_TRUE(db->loadDataStore("client-1", store));
    store.addNewRecord(std::make_shared<FSSyncRecord>(Nobrel::Util::createUUIDFromString("a.txt"), 1, "a.txt", "",
                                                      "a.txt", 1, 1, "", "", "PC"));
    int count = 0;
    ASSERT_TRUE(db->saveDataStore(store, count));
    auto activity = std::make_shared<FSActivity>(2, 1, "a.txt", "a.txt", "PC");
    ASSERT_TRUE(db->addActivity(*activity));

    // Saving the same profile again must keep the synchronised state; this is the control for the
    // change of account below.
    ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"profile", "alice"}}), "client-1"));
    EXPECT_TRUE(db->getRecordByPath("a.txt"));

    // Records, activity and the status set belong to one account. Keeping them for bob would make
    // alice's files look already synchronised.
    ASSERT_TRUE(settings.setServerConfig(settingsFrom({{"profile", "bob"}}), "client-1"));
    EXPECT_FALSE(db->getRecordByPath("a.txt"));
    std::vector<FSActivityPtr> entries;
    ASSERT_TRUE(db->getActivities(entries));
    EXPECT_TRUE(entries.empty());
    std::string status;
    db->getStatusSet(status);
    EXPECT_EQ(status, "");
}

TEST(Logging, WritesPatternedLinesToTheDataFolder)
{
    TempDir dir;
    setupLogging(dir.path());
    Poco::Logger::get("Sync").information("FSSyncDB::DB Version is at 1");
    // The log is read while logging is still set up, so each line must have reached the file by
    // the time the logging call returns.
    std::string log = Nobrel::Test::readFile(dir.file("syncclient.log"));
    EXPECT_NE(log.find("***********NOBREL SYNC CLIENT LOG STARTUP **********"), std::string::npos);
    // hh:mm:ss:mmm [thread] [name]:I: text
    EXPECT_NE(log.find("]:I: FSSyncDB::DB Version is at 1"), std::string::npos);
    EXPECT_NE(log.find("]:T: ***********NOBREL"), std::string::npos);
}

TEST(Logging, LogPathThatCannotBeWrittenLeavesTheProgramWithoutLog)
{
    TempDir dir;
    // A directory under the log's own name makes opening the file fail, whatever rights the user
    // running the tests has.
    std::filesystem::create_directory(dir.file("syncclient.log"));
    setupLogging(dir.path()); // must neither throw nor crash
    Poco::Logger::get("Sync").information("still running");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("syncclient.log")));
}
