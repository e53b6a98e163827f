/*
 * Starts the client through AppStartup in a private environment for each scenario and checks the
 * chosen folders, the failure codes, the instance lock and the first-start mark. writeConfig seeds
 * the configuration file before init and readConfig reads it back afterwards, both in the XML form
 * of VariantRow. Several AppStartup objects in one process stand for several instances, while one
 * case forks a real child so that the lock holder can be killed. The AppTestEnv is declared before
 * the objects that use its folders, so it is destroyed after them.
 */
#include "app/AppStartup.h"
#include "app/FSAppRunner.h"
#include "local/FSSyncDB.h"
#include "platform/SingleInstanceLock.h"
#include "support/VariantRow.h"
#include "tests/app/AppTestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using Nobrel::Sync::AppStartup;
using Nobrel::Test::AppTestEnv;

namespace {

namespace fs = std::filesystem;

// A failed write returns from this helper only: the assertion is recorded, but the calling test
// goes on.
void writeConfig(const std::string& file, const std::map<std::string, std::string>& values,
                 std::optional<bool> lockMutex = std::nullopt)
{
    // AppTestEnv names the configuration folder without creating it, so the write would otherwise
    // have no folder to go to.
    fs::create_directories(fs::path(file).parent_path());
    Nobrel::Data::VariantRow row;
    for (const auto& [key, value] : values)
        row[key] = Nobrel::Data::VariantField(value);
    // Stored as a Bool field, unlike the string values above. Without a value the key is left out
    // of the file, which is a different case from false.
    if (lockMutex)
        row["lockmutex"] = Nobrel::Data::VariantField(*lockMutex);
    ASSERT_TRUE(row.write(file));
}

// An unreadable file gives an empty map, so it shows up as a failed comparison in the caller. Only
// the two folder keys are picked out; other keys in the file do not affect the result.
std::map<std::string, std::string> readConfig(const std::string& file)
{
    Nobrel::Data::VariantRow row;
    std::map<std::string, std::string> values;
    if (!row.read(file))
        return values;
    for (const char* key : {"syncclientlocation", "syncfolderlocation"})
    {
        // The row is not const, so row[key] alone would create a missing field and the map would
        // gain a key that the file does not have.
        if (row.hasField(key))
            values[key] = row[key].getString();
    }
    return values;
}

AppStartup::Options optionsFor(const AppTestEnv& env)
{
    AppStartup::Options options;
    options.configFolder = env.configDir();
    return options;
}

} // namespace

// Each case: what the file holds before the start, where the data and the sync
// folder end up, and what the file holds afterwards.
TEST(AppStartupTest, ConfigurationFileCases)
{
    struct Case
    {
        const char* name;
        std::optional<std::map<std::string, std::string>> before; // nullopt: no file
        std::string dataFolder;                                    // "" = default
        std::string syncFolder;                                    // "" = default
        std::map<std::string, std::string> after;
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "", "", {{"syncclientlocation", "DEFAULT"}, {"syncfolderlocation", "DEFAULT"}}},
        {"only the data folder", std::map<std::string, std::string>{{"syncclientlocation", "@/data"}}, "@/data", "",
         {{"syncclientlocation", "@/data"}, {"syncfolderlocation", "DEFAULT"}}},
        {"only the sync folder", std::map<std::string, std::string>{{"syncfolderlocation", "@/files"}}, "", "@/files",
         {{"syncclientlocation", "DEFAULT"}, {"syncfolderlocation", "@/files"}}},
        {"empty values select the defaults",
         std::map<std::string, std::string>{{"syncclientlocation", ""}, {"syncfolderlocation", ""}}, "", "",
         {{"syncclientlocation", ""}, {"syncfolderlocation", ""}}},
        // The marker is case-sensitive: "default" is a relative folder name,
        // taken in the working folder (the configuration folder).
        {"lower-case default is a path",
         std::map<std::string, std::string>{{"syncclientlocation", "default"}, {"syncfolderlocation", "default"}},
         "default", "default", {{"syncclientlocation", "default"}, {"syncfolderlocation", "default"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AppTestEnv env;
        // Replaces a leading "@/" by the environment's folder: "@/data" becomes path("") + "data".
        // Both characters are cut, so path("") has to end in the separator. Texts such as
        // "DEFAULT" or "" pass through unchanged.
        auto expand = [&](std::string text) {
            if (text.rfind("@", 0) == 0)
                text = env.path("") + text.substr(2);
            return text;
        };
        std::map<std::string, std::string> before;
        // nullopt writes no file at all, which differs from a file whose values are empty.
        if (c.before)
        {
            for (const auto& [key, value] : *c.before)
                before[key] = expand(value);
            writeConfig(env.configFile(), before);
        }

        AppStartup startup;
        ASSERT_TRUE(startup.init(optionsFor(env))) << startup.errorText();
        ASSERT_NE(startup.runner(), nullptr);

        const std::string dataFolder = c.dataFolder.empty() ? env.defaultDataFolder() : expand(c.dataFolder);
        const std::string syncFolder = c.syncFolder.empty() ? env.defaultSyncFolder() : expand(c.syncFolder);
        EXPECT_EQ(startup.dataFolder(), dataFolder);
        EXPECT_EQ(startup.runner()->getSyncFolder(), syncFolder);
        // A relative "default" is reported by dataFolder() as it stands, so the file checks put
        // the configuration folder in front: configDir() + "/default/syncclient.db". The other
        // cases give absolute paths and need no base.
        const std::string base = c.dataFolder == "default" ? env.configDir() + "/" : "";
        EXPECT_TRUE(fs::exists(base + dataFolder + "/syncclient.db"));
        EXPECT_TRUE(fs::exists((c.syncFolder == "default" ? env.configDir() + "/" : "") + syncFolder + "/desktop.ini"));

        std::map<std::string, std::string> after;
        for (const auto& [key, value] : c.after)
            after[key] = expand(value);
        // Comparing whole maps also catches absent keys. Absent settings come back as "DEFAULT",
        // while empty ones must stay empty although they select the same folders.
        EXPECT_EQ(readConfig(env.configFile()), after);
    }
}

TEST(AppStartupTest, SecondInstanceIsRefusedUntilTheFirstExits)
{
    AppTestEnv env;
    AppStartup first;
    ASSERT_TRUE(first.init(optionsFor(env))) << first.errorText();

    AppStartup second;
    EXPECT_FALSE(second.init(optionsFor(env)));
    EXPECT_EQ(second.failure(), AppStartup::Failure::AlreadyRunning);
    EXPECT_EQ(second.errorText(),
              "Nobrel Sync Application or Nobrel Server with Sync App is already running. Exiting!");
    EXPECT_EQ(second.runner(), nullptr);
    EXPECT_TRUE(AppStartup::isInstanceRunning(first.dataFolder()));

    // The objects first and second are both still alive here, so the third start shows that exit()
    // itself gives up the lock and that the refused instance holds none.
    first.exit();
    EXPECT_FALSE(AppStartup::isInstanceRunning(first.dataFolder()));
    AppStartup third;
    EXPECT_TRUE(third.init(optionsFor(env))) << third.errorText();
}

TEST(AppStartupTest, LockMutexFalseLetsBothInstancesRun)
{
    AppTestEnv env;
    // Only lockmutex is in the file, so both instances fall back to the same default folders and
    // would collide on the lock if it were taken.
    writeConfig(env.configFile(), {}, false);
    AppStartup first;
    ASSERT_TRUE(first.init(optionsFor(env))) << first.errorText();
    AppStartup second;
    EXPECT_TRUE(second.init(optionsFor(env))) << second.errorText();
}

TEST(AppStartupTest, LockFallsBackBesideTheDataFolderWithoutRuntimeFolder)
{
    AppTestEnv env;
    // Overrides the variable that env has just set. Being declared later it is destroyed first, so
    // the two overrides unwind in reverse order.
    Nobrel::Test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    AppStartup first;
    ASSERT_TRUE(first.init(optionsFor(env))) << first.errorText();
    // The lock lies in the parent of the data folder, which is NobrelSyncData/client by default.
    EXPECT_TRUE(fs::exists(env.appData() + "/NobrelSyncData/NobrelSyncClient.lock"));
    AppStartup second;
    EXPECT_EQ(second.init(optionsFor(env)), false);
    EXPECT_EQ(second.failure(), AppStartup::Failure::AlreadyRunning);
}

TEST(AppStartupTest, ACrashedHolderDoesNotBlockTheNextStart)
{
    AppTestEnv env;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child takes the lock directly, with the same name and run-time folder that init uses
        // in this environment, so the parent's start meets a lock held by another process.
        Nobrel::Platform::SingleInstanceLock lock(AppStartup::LOCK_NAME, env.runtime());
        char result = lock.tryLock() == Nobrel::Platform::SingleInstanceLock::Result::Acquired ? 'y' : 'n';
        (void)!::write(ready[1], &result, 1);
        ::pause(); // held until killed
        ::_exit(0);
    }
    // The read blocks until the child has tried the lock and sent its one-byte answer. Without
    // this wait, the start below could run before the lock is held.
    char result = 0;
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(result, 'y');

    AppStartup refused;
    EXPECT_FALSE(refused.init(optionsFor(env)));
    EXPECT_EQ(refused.failure(), AppStartup::Failure::AlreadyRunning);

    ::kill(child, SIGKILL);
    // SIGKILL lets no destructor run, so only the system can release the lock. Waiting for the
    // child makes sure that it has ended before the next start tries.
    int status = 0;
    ::waitpid(child, &status, 0);

    AppStartup next;
    EXPECT_TRUE(next.init(optionsFor(env))) << next.errorText();
}

TEST(AppStartupTest, UnusableLocationsEndTheStartWithTheirFailure)
{
    {
        AppTestEnv env;
        // A regular file used as a parent folder makes creating "plainfile/data" fail whatever the
        // user's permissions are.
        Nobrel::Test::writeFile(env.path("plainfile"), "x");
        writeConfig(env.configFile(), {{"syncclientlocation", env.path("plainfile/data")}});
        AppStartup startup;
        EXPECT_FALSE(startup.init(optionsFor(env)));
        EXPECT_EQ(startup.failure(), AppStartup::Failure::DataFolder);
        EXPECT_EQ(startup.errorText(), "Failed to create required data directories. Exiting Application.");
        // The lock is not left held by a failed start.
        EXPECT_FALSE(AppStartup::isInstanceRunning(env.defaultDataFolder()));
    }
    {
        AppTestEnv env;
        Nobrel::Test::writeFile(env.path("plainfile"), "x");
        writeConfig(env.configFile(), {{"syncfolderlocation", env.path("plainfile/NobrelSync")}});
        AppStartup startup;
        EXPECT_FALSE(startup.init(optionsFor(env)));
        // The data folder is the usable default here, so the start gets past that step and fails
        // later, with a different code from the case above.
        EXPECT_EQ(startup.failure(), AppStartup::Failure::Runner);
        EXPECT_EQ(startup.runner(), nullptr);
    }
}

TEST(AppStartupTest, StartsOnlyWithCompleteSettingsAndMarksTheFirstStartOnce)
{
    AppTestEnv env;
    AppStartup startup;
    ASSERT_TRUE(startup.init(optionsFor(env))) << startup.errorText();
    // init succeeds without server settings; it is startIfConfigured that declines to run the
    // client.
    EXPECT_FALSE(startup.startIfConfigured());
    EXPECT_FALSE(startup.runner()->isRunning());

    EXPECT_TRUE(startup.takeFirstStart());
    EXPECT_FALSE(startup.takeFirstStart());
    // The fallback is "0", so reading "1" proves that the mark was stored in the database and is
    // not just remembered by the object.
    EXPECT_EQ(startup.runner()->getDB()->getConfig("APP", "STARTUPDONE", "0"), "1");

    // A reset of all local data makes the next start a first start again.
    startup.runner()->clearSyncData(true);
    EXPECT_TRUE(startup.takeFirstStart());
}
