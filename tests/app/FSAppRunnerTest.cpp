/*
 * Runs the app runner in a test environment to fix what survives and what is dropped when the
 * account, the sync folder or the stored data changes. makeRunner opens the same files each time
 * it is called with one environment, so a second runner stands for a restart of the program. Two
 * stores have to agree: the folder identifier kept in the database and the mark in the sync
 * folder, which SyncFolderMark::check weighs together. Dropped records go with a new client
 * identifier, so that old version numbers never repeat. Passing false to the runner's setters
 * leaves the worker stopped; the last two tests call folder preparation and copying directly.
 */
#include "app/FSAppRunner.h"
#include "app/SyncFolderPreparation.h"
#include "local/FSSyncDB.h"
#include "local/SyncFolderMark.h"
#include "platform/LinuxPlatform.h"
#include "support/DataSyncRecord.h"
#include "support/Util.h"
#include "support/VariantRow.h"
#include "tests/app/AppTestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>
#include <regex>

using Nobrel::Sync::FSAppRunner;
using Nobrel::Sync::FSSyncDB;
using Nobrel::Sync::SyncFolderMark;
using Nobrel::Sync::SyncFolderPreparation;
using Nobrel::Test::AppTestEnv;
using Nobrel::Test::readFile;

namespace {

namespace fs = std::filesystem;

/// Writes a file, creating its folders.
void writeFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    // The call is qualified because the unqualified name would find this function again and
    // recurse without end.
    Nobrel::Test::writeFile(path, text);
}

// Compared with the whole file, so every byte counts, including the plain \n line ends and the
// final one.
const char* const kDesktopIni =
    "[.ShellClassInfo]\n"
    "IconFile=sync.ico\n"
    "IconIndex=0\n"
    "InfoTip=Nobrel Sync Folder. Contents of this folder will be synced with your Nobrel Sync Server.\n";

/// The Linux platform with a chosen node name.
class NodeNamePlatform : public Nobrel::Platform::LinuxPlatform
{
public:
    explicit NodeNamePlatform(std::string name) : _name(std::move(name)) {}
    std::string nodeName() override { return _name; }

private:
    std::string _name;
};

// Swaps the process-wide platform for the life of the object. The destructor sets null and does
// not bring back an earlier instance, so two of these must not be nested. Declare it before the
// runners that use it, so that it is destroyed after them.
class ScopedPlatform
{
public:
    explicit ScopedPlatform(std::shared_ptr<Nobrel::Platform::Platform> platform)
    {
        Nobrel::Platform::Platform::setInstance(std::move(platform));
    }
    ~ScopedPlatform() { Nobrel::Platform::Platform::setInstance(nullptr); }
};

// Gives an empty string when the file cannot be read or lacks the field, so a comparison with a
// path or with "DEFAULT" then fails as an ordinary mismatch.
std::string syncFolderInConfig(const std::string& file)
{
    Nobrel::Data::VariantRow row;
    if (!row.read(file) || !row.hasField("syncfolderlocation"))
        return {};
    return row["syncfolderlocation"].getString();
}

/// A runner in env whose program folder is env's "program" folder.
std::unique_ptr<FSAppRunner> makeRunner(const AppTestEnv& env)
{
    // Existing folders are no error for create_directories, which lets a test call this again on
    // the same environment and find the database and configuration of the runner before.
    fs::create_directories(env.path("program"));
    fs::create_directories(env.configDir());
    // Start-up makes the data folder before the runner exists.
    fs::create_directories(env.defaultDataFolder());
    return std::make_unique<FSAppRunner>(env.path("program"), env.defaultDataFolder(), env.configFile());
}

// Leaves one live record, one activity entry and a status set, the three things a change of
// account has to drop. The record's identifier is derived from a fixed path, so tests add it a
// second time only after the records were cleared. A failed ASSERT leaves just this helper; the
// calling test runs on.
void addRecordAndActivity(FSSyncDB& db)
{
    // Stored paths use backslashes, also on Linux, and lookups by path in the tests have to spell
    // it the same way.
    const std::string path = "docs\\a.txt";
    Nobrel::Sync::FSSyncRecord record(
        Nobrel::DataSync::DataSyncRecord(Nobrel::Util::createUUIDFromString("docs/a.txt"), 1, "peer", 1, "peer", 0), 1,
        "a.txt", "docs", path, 1, 2, "", "", "friend");
    ASSERT_TRUE(db.insertObject(record));
    db.setStatusSet("peer=1");
    Nobrel::Sync::FSActivity entry(0, Nobrel::Sync::FSActivity::TYPE_UPLOAD, "a.txt", path, "friend");
    ASSERT_TRUE(db.addActivity(entry));
}

std::size_t activityCount(FSSyncDB& db)
{
    std::vector<Nobrel::Sync::FSActivityPtr> entries;
    db.getActivities(entries);
    return entries.size();
}

// The URL is the same for every account, so the profile alone tells two accounts apart.
// sha1Password stays unset here, which lets a test see that storing the settings derives it.
Nobrel::SyncSettings settings(const std::string& profile, const std::string& password)
{
    Nobrel::SyncSettings record;
    record.url = "http://127.0.0.1:1";
    record.profile = profile;
    record.password = password;
    return record;
}

} // namespace

TEST(FSAppRunnerTest, FriendlyNameFromNodeName)
{
    struct Case
    {
        std::string node;
        std::string expected; // empty: a constellation name and digits
    };
    // Only ASCII letters and digits survive: My-PC_01 loses the hyphen and the underscore and
    // becomes MyPC01. A node name of which nothing is left, such as --_. or two accented letters,
    // is treated like an empty one and gets a made-up name.
    const std::vector<Case> cases = {
        {"My-PC_01", "MyPC01"},
        {"laptop", "laptop"},
        {"b\xC3\xBC" "ro-7", "bro7"}, // bytes with the high bit set are dropped
        {"", ""},
        {"--_.", ""},
        {"\xC3\xA9\xC3\xA8", ""},
    };
    // The made-up name is no fixed string, so its form is checked instead. regex_match has to
    // cover the whole name: a listed constellation in lower case, then at least three digits.
    const std::regex constellation(
        "(andromeda|antlia|aquila|ara|auriga|bootes|caelum|canis|carina|cassiopeia|centaurus|draco|lyra|orion|pavo|"
        "pegasus)[0-9]{3,30}");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.node);
        const std::string name = FSAppRunner::friendlyNameFromNodeName(c.node);
        if (c.expected.empty())
            EXPECT_TRUE(std::regex_match(name, constellation)) << name;
        else
            EXPECT_EQ(name, c.expected);
    }
}

TEST(FSAppRunnerTest, IdentityIsGeneratedOnceAndKept)
{
    AppTestEnv env;
    ScopedPlatform platform(std::make_shared<NodeNamePlatform>("My-PC_01"));
    std::string clientId;
    {
        // The inner block closes the first runner and its database handle before the second runner
        // opens the same files.
        auto runner = makeRunner(env);
        auto db = runner->getDB();
        EXPECT_EQ(db->getConfig("config", "friendlyname", ""), "MyPC01");
        // The key says hostname, but the value is the generated client identifier in lower-case
        // 8-4-4-4-12 form, not the name of the machine.
        clientId = db->getConfig("config", "hostname", "");
        EXPECT_TRUE(std::regex_match(clientId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
            << clientId;
        EXPECT_EQ(runner->getClientId(), clientId);
        // A name that differs from the derived one makes the later check meaningful: the node name
        // is still My-PC_01, so deriving it again would bring back MyPC01.
        db->setConfig("config", "friendlyname", "Chosen");
    }
    auto again = makeRunner(env);
    EXPECT_EQ(again->getClientId(), clientId);
    EXPECT_EQ(again->getDB()->getConfig("config", "friendlyname", ""), "Chosen");
    EXPECT_EQ(again->getSyncStatus(), "Idle");
    EXPECT_FALSE(again->isRunning());
}

TEST(FSAppRunnerTest, ChangeOfAccountDropsRecordsAndActivity)
{
    AppTestEnv env;
    auto runner = makeRunner(env);
    FSSyncDB& db = *runner->getDB();
    ASSERT_TRUE(runner->setServerConfig(settings("alice", "pw1"), false));
    addRecordAndActivity(db);

    // The same account, a new password: everything stays.
    ASSERT_TRUE(runner->setServerConfig(settings("alice", "pw2"), false));
    EXPECT_NE(db.getRecordByPath("docs\\a.txt"), nullptr);
    EXPECT_EQ(activityCount(db), 1u);
    // The runner hands the password back in clear together with its SHA-1, while the raw value in
    // the database must differ from the clear text.
    const Nobrel::SyncSettings stored = runner->getServerConfig();
    EXPECT_EQ(stored.password, "pw2");
    EXPECT_EQ(stored.sha1Password, Nobrel::Util::getSHA1Hash("pw2"));
    EXPECT_NE(db.getConfig("config", "password", ""), "pw2"); // protected at rest

    const std::string clientId = runner->getClientId();
    ASSERT_TRUE(runner->setServerConfig(settings("bob", "pw3"), false));
    EXPECT_EQ(db.getRecordByPath("docs\\a.txt"), nullptr);
    // Back on alice's server later, none of this identifier's versions repeat.
    EXPECT_NE(runner->getClientId(), clientId);
    EXPECT_EQ(activityCount(db), 0u);
    std::string statusSet;
    db.getStatusSet(statusSet);
    EXPECT_EQ(statusSet, "");
    EXPECT_EQ(runner->getServerURL(), "http://127.0.0.1:1");
    EXPECT_FALSE(runner->isRunning());
}

TEST(FSAppRunnerTest, SetServerConfigRestartsTheWorker)
{
    AppTestEnv env;
    auto runner = makeRunner(env);
    // Without the second argument the worker is started once the settings are stored.
    runner->setServerConfig(settings("alice", "pw"));
    // Nothing listens on port 1: the login fails, but the worker runs and retries.
    EXPECT_TRUE(runner->isRunning());
    // stop() has to be complete when it returns: the status is checked straight after it, without
    // waiting.
    runner->stop();
    EXPECT_FALSE(runner->isRunning());
    EXPECT_EQ(runner->getSyncStatus(), "Idle");
}

TEST(FSAppRunnerTest, ChangeOfLocationCopiesIntoTheChosenFolderWithTimes)
{
    AppTestEnv env;
    auto runner = makeRunner(env);
    FSSyncDB& db = *runner->getDB();
    const std::string oldFolder = runner->getSyncFolder();
    ASSERT_EQ(oldFolder, env.defaultSyncFolder());
    ASSERT_EQ(fs::read_symlink(env.desktopLink()).string(), oldFolder);
    ASSERT_EQ(SyncFolderMark::check(oldFolder, db), SyncFolderMark::State::Ready);
    addRecordAndActivity(db);
    const std::string clientId = runner->getClientId();

    fs::create_directories(oldFolder + "/sub/deeper");
    writeFile(oldFolder + "/top.txt", "top");
    // The length is given because the content begins with a zero byte; built from the bare literal
    // the string would be empty, and the copy would not be tested with binary data.
    writeFile(oldFolder + "/sub/deeper/leaf.bin", std::string("\0\1\2", 3));
    writeFile(oldFolder + "/sync.ico", "old icon");
    // Microseconds since the epoch, 1300000000 seconds plus 123456. The later checks divide by
    // 1000000, so they ask for whole seconds only: 1300000000 for top.txt and, set one second
    // later, 1300000001 for leaf.bin.
    const std::int64_t time = 1300000000LL * 1000000 + 123456;
    Nobrel::Test::setModifiedMicros(oldFolder + "/top.txt", time);
    Nobrel::Test::setModifiedMicros(oldFolder + "/sub/deeper/leaf.bin", time + 1000000);
    // The two icons differ in content, so the check after the move can tell the program's icon
    // from a copy of the old folder's.
    writeFile(env.path("program/sync.ico"), "program icon");

    // Any name: the content goes into the folder chosen, not beside it.
    const std::string newFolder = env.path("elsewhere/Other");
    ASSERT_TRUE(runner->changeSyncLocation(newFolder, false)) << runner->getLocationError();

    EXPECT_EQ(runner->getSyncFolder(), newFolder);
    EXPECT_EQ(syncFolderInConfig(env.configFile()), newFolder);
    EXPECT_EQ(readFile(newFolder + "/top.txt"), "top");
    EXPECT_EQ(readFile(newFolder + "/sub/deeper/leaf.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(Nobrel::Test::modifiedMicros(newFolder + "/top.txt") / 1000000, time / 1000000);
    EXPECT_EQ(Nobrel::Test::modifiedMicros(newFolder + "/sub/deeper/leaf.bin") / 1000000, time / 1000000 + 1);
    EXPECT_FALSE(fs::exists(env.path("elsewhere/NobrelSync")));
    // A fresh desktop.ini and the program's icon, not the old folder's copies.
    EXPECT_EQ(readFile(newFolder + "/desktop.ini"), kDesktopIni);
    EXPECT_EQ(readFile(newFolder + "/sync.ico"), "program icon");
    // The link already pointed to the old folder, so a move has to replace it; leaving an existing
    // link alone is right only for plain preparation.
    EXPECT_EQ(fs::read_symlink(env.desktopLink()).string(), newFolder);
    // The new folder is the prepared one; the old one keeps its files but is no
    // longer a sync folder. The records moved along: same identity, same records.
    EXPECT_EQ(SyncFolderMark::check(newFolder, db), SyncFolderMark::State::Ready);
    EXPECT_NE(SyncFolderMark::check(oldFolder, db), SyncFolderMark::State::Ready);
    EXPECT_EQ(readFile(oldFolder + "/top.txt"), "top");
    EXPECT_EQ(readFile(oldFolder + "/sync.ico"), "old icon");
    EXPECT_EQ(runner->getClientId(), clientId);
    EXPECT_TRUE(db.getRecordByPath("docs\\a.txt"));
    EXPECT_FALSE(runner->isRunning());
}

TEST(FSAppRunnerTest, RefusedChangesOfLocationKeepTheOldFolder)
{
    AppTestEnv env;
    auto runner = makeRunner(env);
    FSSyncDB& db = *runner->getDB();
    const std::string oldFolder = runner->getSyncFolder();
    writeFile(oldFolder + "/keep.txt", "keep");
    writeFile(env.path("plainfile"), "x");
    writeFile(env.path("full/NobrelSync/mine.txt"), "someone's file");
    // The identifier is remembered because a refused change must not issue a new one: the old
    // folder's mark would then no longer fit the database.
    const std::string id = SyncFolderMark::storedId(db);

    struct Case
    {
        std::string target;
        std::string why;
    };
    // One row for each ground of refusal. No folder can be made below a regular file. Nesting is
    // refused in both directions: sub/deeper does not even exist, so the paths decide, and the
    // home folder contains the current sync folder. A folder holding somebody's file is not merged
    // into.
    const Case cases[] = {
        {env.path("plainfile/NobrelSync"), " cannot be created or prepared"},
        {oldFolder + "/NobrelSync", " lies inside the current sync folder "},
        {oldFolder + "/sub/deeper", " lies inside the current sync folder "},
        {env.home(), "the current sync folder " + oldFolder + " lies inside "},
        {env.path("full/NobrelSync"), " is not empty; choose an empty or a new folder"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target);
        EXPECT_FALSE(runner->changeSyncLocation(c.target, false));
        EXPECT_NE(runner->getLocationError().find(c.why), std::string::npos) << runner->getLocationError();
        EXPECT_EQ(runner->getSyncFolder(), oldFolder);
        // "DEFAULT" is what the configuration holds until a folder has been chosen, so a refused
        // change must not write the target, nor the present path in its place.
        EXPECT_EQ(syncFolderInConfig(env.configFile()), "DEFAULT");
        EXPECT_EQ(readFile(oldFolder + "/keep.txt"), "keep");
        EXPECT_EQ(SyncFolderMark::check(oldFolder, db), SyncFolderMark::State::Ready);
        EXPECT_EQ(SyncFolderMark::storedId(db), id);
    }
    EXPECT_EQ(readFile(env.path("full/NobrelSync/mine.txt")), "someone's file");
    EXPECT_FALSE(fs::exists(oldFolder + "/NobrelSync"));

    // The current folder itself: nothing to do.
    for (const std::string& same : {oldFolder, oldFolder + "/"})
    {
        EXPECT_TRUE(runner->changeSyncLocation(same, false));
        EXPECT_EQ(runner->getSyncFolder(), oldFolder);
        EXPECT_EQ(SyncFolderMark::storedId(db), id);
    }
}

TEST(FSAppRunnerTest, FailedCopyKeepsTheOldFolder)
{
    AppTestEnv env;
    auto runner = makeRunner(env);
    FSSyncDB& db = *runner->getDB();
    const std::string oldFolder = runner->getSyncFolder();
    writeFile(oldFolder + "/a.txt", "a");
    writeFile(oldFolder + "/secret.txt", "unreadable");
    const std::string id = SyncFolderMark::storedId(db);
    ASSERT_EQ(::chmod((oldFolder + "/secret.txt").c_str(), 0), 0);
    const std::string newFolder = env.path("elsewhere/NobrelSync");

    // Starts as true so that the test passes only if changeSyncLocation really ran and returned
    // false.
    bool changed = true;
    if (::geteuid() == 0)
    {
        // Root reads any file: the copy has to run as a user for the bits to count.
        const uid_t nobody = 65534;
        // The iterator yields what is below the root but not the root itself, hence the separate
        // chown after it. lchown changes a symbolic link itself and not its target.
        for (const auto& entry : fs::recursive_directory_iterator(env.path("")))
            ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
        ASSERT_EQ(::chown(env.path("").c_str(), nobody, nobody), 0);
        // The group goes first, because without user 0 the process may no longer change it. Only
        // the effective ids are switched, which is what makes the way back possible.
        const bool switched = ::setegid(nobody) == 0 && ::seteuid(nobody) == 0;
        if (switched)
            changed = runner->changeSyncLocation(newFolder, false);
        // In reverse order: user 0 has to be back before the group can be restored. Both come
        // before the skip, which leaves the test at once and would otherwise leave later tests
        // running as the other user.
        ASSERT_EQ(::seteuid(0), 0);
        ASSERT_EQ(::setegid(0), 0);
        if (!switched)
            GTEST_SKIP() << "cannot switch to an unprivileged user, and root reads a file of mode 000";
    }
    else
    {
        changed = runner->changeSyncLocation(newFolder, false);
    }
    EXPECT_FALSE(changed);
    EXPECT_NE(runner->getLocationError().find("copying the sync folder into " + newFolder + " failed"),
              std::string::npos)
        << runner->getLocationError();
    EXPECT_EQ(runner->getSyncFolder(), oldFolder);
    EXPECT_EQ(syncFolderInConfig(env.configFile()), "DEFAULT");
    EXPECT_EQ(SyncFolderMark::check(oldFolder, db), SyncFolderMark::State::Ready);
    EXPECT_EQ(SyncFolderMark::storedId(db), id);
    // Unmarked and not Missing: the target was created, but a copy that stopped halfway must not
    // pass for the prepared sync folder.
    EXPECT_EQ(SyncFolderMark::check(newFolder, db), SyncFolderMark::State::Unmarked);
    EXPECT_EQ(readFile(oldFolder + "/a.txt"), "a");
}

TEST(FSAppRunnerTest, FolderTakenAsItIsStartsTheRecordsAfresh)
{
    AppTestEnv env;
    auto runner = makeRunner(env);
    FSSyncDB& db = *runner->getDB();
    const std::string oldFolder = runner->getSyncFolder();
    addRecordAndActivity(db);
    const std::string clientId = runner->getClientId();

    // The old folder vanished (its disk is gone); the content is found elsewhere.
    fs::rename(oldFolder, env.path("found"));
    const std::string found = env.path("found");
    ASSERT_TRUE(runner->changeSyncLocation(found, false)) << runner->getLocationError();
    EXPECT_EQ(runner->getSyncFolder(), found);
    EXPECT_EQ(syncFolderInConfig(env.configFile()), found);
    EXPECT_EQ(SyncFolderMark::check(found, db), SyncFolderMark::State::Ready);
    // Nothing the records knew can read as deleted: they start again, under a
    // new identifier whose versions the server has never seen.
    EXPECT_EQ(db.countLiveRecords(), 0);
    EXPECT_NE(runner->getClientId(), clientId);
    EXPECT_EQ(runner->getClientId(), db.getConfig("config", "hostname", ""));

    // Chosen again while it lacks its mark: the same, in place.
    addRecordAndActivity(db);
    // Choosing the current folder does nothing while its mark is in place; without the mark the
    // same call has to adopt the folder again and clear the records just added.
    fs::remove(found + "/.nobrelsync");
    ASSERT_TRUE(runner->changeSyncLocation(found, false)) << runner->getLocationError();
    EXPECT_EQ(SyncFolderMark::check(found, db), SyncFolderMark::State::Ready);
    EXPECT_EQ(db.countLiveRecords(), 0);
}

TEST(FSAppRunnerTest, StartOnAFolderThatLostItsMarkLeavesItAlone)
{
    AppTestEnv env;
    std::string folder;
    {
        auto runner = makeRunner(env);
        folder = runner->getSyncFolder();
        addRecordAndActivity(*runner->getDB());
    }
    struct Case
    {
        const char* what;
        std::function<void()> make;
        SyncFolderMark::State state;
    };
    // The rows depend on their order: the first moves the folder away, and only then can the
    // second put an empty one in its place. In both the record must stay live, since files out of
    // reach are not files deleted.
    const Case cases[] = {
        {"missing (an unmounted disk)", [&] { fs::rename(folder, env.path("away")); }, SyncFolderMark::State::Missing},
        {"an empty mount point", [&] { fs::create_directory(folder); }, SyncFolderMark::State::Unmarked},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.make();
        auto runner = makeRunner(env);
        FSSyncDB& db = *runner->getDB();
        EXPECT_EQ(SyncFolderMark::check(folder, db), c.state);
        EXPECT_EQ(db.countLiveRecords(), 1);
    }
    EXPECT_FALSE(fs::exists(folder + "/desktop.ini"));

    // A folder prepared before folders carried marks is taken by its desktop.ini.
    fs::remove(folder);
    fs::rename(env.path("away"), folder);
    fs::remove(folder + "/.nobrelsync");
    {
        // Emptying the stored identifier takes a runner of its own, because the database is
        // reached through one. The next runner then finds neither mark nor identifier, the state
        // of a folder from before marks, and may accept the desktop.ini.
        auto runner = makeRunner(env);
        SyncFolderMark::storeId(*runner->getDB(), "");
    }
    auto runner = makeRunner(env);
    EXPECT_EQ(SyncFolderMark::check(folder, *runner->getDB()), SyncFolderMark::State::Ready);
}

TEST(FSAppRunnerTest, ClearSyncDataOnlyWhileStopped)
{
    AppTestEnv env;
    auto runner = makeRunner(env);
    FSSyncDB& db = *runner->getDB();
    ASSERT_TRUE(runner->setServerConfig(settings("alice", "pw"), false));
    addRecordAndActivity(db);
    // The cache holds partly transferred data, which is of no use once the records are gone, so
    // clearing has to remove the folder as well.
    const std::string cache = env.defaultDataFolder() + "/.nobrelcache";
    writeFile(cache + "/partial.bin", "part");

    runner->start();
    runner->clearSyncData(true); // ignored while a worker exists
    EXPECT_EQ(activityCount(db), 1u);
    runner->stop();

    // Read after the ignored call and before the real one, so the comparison below covers exactly
    // one clearing.
    const std::string clientId = runner->getClientId();
    runner->clearSyncData(false);
    EXPECT_EQ(activityCount(db), 0u);
    // Cleared records start again under a new identifier (never reusing versions).
    EXPECT_NE(runner->getClientId(), clientId);
    EXPECT_EQ(runner->getClientId(), db.getConfig("config", "hostname", ""));
    EXPECT_EQ(db.getRecordByPath("docs\\a.txt"), nullptr);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(runner->getServerURL(), "http://127.0.0.1:1");

    // With true the server settings and the client identifier go too, whereas false kept the URL
    // and issued a new identifier at once. After this the identifier stays empty until settings
    // are stored again.
    runner->clearSyncData(true);
    EXPECT_EQ(runner->getServerURL(), "");
    EXPECT_EQ(db.getConfig("config", "hostname", ""), "");
    // The next settings bring a new identity.
    runner->setServerConfig(settings("alice", "pw"), false);
    EXPECT_NE(db.getConfig("config", "hostname", ""), "");
    EXPECT_EQ(runner->getClientId(), db.getConfig("config", "hostname", ""));
}

TEST(SyncFolderPreparationTest, PreparesOnceAndLeavesAPreparedFolderAlone)
{
    AppTestEnv env;
    writeFile(env.path("program/sync.ico"), "icon");
    const std::string folder = env.path("a/b/NobrelSync");
    ASSERT_TRUE(SyncFolderPreparation::prepareSyncFolder(folder, env.path("program"), false));
    EXPECT_EQ(readFile(folder + "/desktop.ini"), kDesktopIni);
    EXPECT_EQ(readFile(folder + "/sync.ico"), "icon");
    EXPECT_EQ(fs::read_symlink(env.desktopLink()).string(), folder);

    // An existing link is only replaced on request.
    const std::string other = env.path("other/NobrelSync");
    ASSERT_TRUE(SyncFolderPreparation::prepareSyncFolder(other, env.path("program"), false));
    EXPECT_EQ(fs::read_symlink(env.desktopLink()).string(), folder);

    // A folder with a desktop.ini gets nothing more, not even a link.
    fs::remove(env.desktopLink());
    const std::string prepared = env.path("prepared");
    writeFile(prepared + "/desktop.ini", "mine");
    // The link was removed and its replacement is asked for with true, so its absence afterwards
    // shows that an existing desktop.ini alone ends the preparation, still with success.
    ASSERT_TRUE(SyncFolderPreparation::prepareSyncFolder(prepared, env.path("program"), true));
    EXPECT_EQ(readFile(prepared + "/desktop.ini"), "mine");
    EXPECT_FALSE(fs::exists(prepared + "/sync.ico"));
    // symlink_status looks at the link itself, so a link whose target is missing would be noticed
    // as well.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(env.desktopLink())));

    // A real folder named like the link is never removed.
    fs::create_directories(env.desktopLink());
    writeFile(env.desktopLink() + "/note.txt", "user data");
    ASSERT_TRUE(SyncFolderPreparation::prepareSyncFolder(env.path("third/NobrelSync"), env.path("program"), true));
    EXPECT_EQ(readFile(env.desktopLink() + "/note.txt"), "user data");
}

TEST(SyncFolderPreparationTest, CopyFolderTreeEdges)
{
    AppTestEnv env;
    const std::string source = env.path("src/NobrelSync");
    fs::create_directories(source + "/inner");
    writeFile(source + "/inner/x.txt", "x");
    // The link points to the folder above the source, so a copy that followed links would keep
    // coming back to where it began.
    fs::create_symlink(env.path("src"), source + "/loop");

    // Into itself: refused instead of copying without end.
    EXPECT_FALSE(SyncFolderPreparation::copyFolderTree(source, source + "/inner"));
    EXPECT_FALSE(SyncFolderPreparation::copyFolderTree(env.path("missing"), env.path("dst")));

    // A file already at the destination is kept; links are not followed.
    writeFile(env.path("dst/NobrelSync/inner/x.txt"), "newer elsewhere");
    // The source's own name is added to the destination: src/NobrelSync copied to dst arrives as
    // dst/NobrelSync. That is why the file to be kept was placed there, and it is unlike a change
    // of location, which fills the chosen folder directly.
    EXPECT_TRUE(SyncFolderPreparation::copyFolderTree(source, env.path("dst")));
    EXPECT_EQ(readFile(env.path("dst/NobrelSync/inner/x.txt")), "newer elsewhere");
    EXPECT_FALSE(fs::exists(fs::symlink_status(env.path("dst/NobrelSync/loop"))));

    // A single file is copied into the destination folder.
    writeFile(env.path("single.txt"), "one");
    EXPECT_TRUE(SyncFolderPreparation::copyFolderTree(env.path("single.txt"), env.path("dst")));
    EXPECT_EQ(readFile(env.path("dst/single.txt")), "one");
}
