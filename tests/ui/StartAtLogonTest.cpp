/*
 * Checks the start-at-log-on switch on two levels: the class that keeps a value as an entry file
 * in a folder, and the running application that sets the switch on its first start and lets the
 * tray menu toggle it. The application tests look at the entry file in the private configuration
 * home and at a marker in the database, since the file alone cannot tell a first start from a user
 * who switched it off. The last test occupies the configuration folder first and expects the
 * start-up to be refused with one message.
 */
#include "app/FSAppRunner.h"
#include "local/FSSyncDB.h"
#include "platform/Platform.h"
#include "tests/support/TempDir.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MyApp.h"
#include "ui/MyDialog.h"
#include "ui/MyTaskBarIcon.h"
#include "ui/RegistryKey.h"

#include <Poco/File.h>

#include <wx/msgdlg.h>

using Nobrel::Sync::RegistryKey;

namespace Nobrel::Test {

TEST(RegistryKeyTest, ValueSemantics)
{
    TempDir dir;
    RegistryKey key(dir.file("autostart"));
    ASSERT_TRUE(key.isUsable());
    std::string value;
    // A missing value gives false and still fills the output with the default text.
    EXPECT_FALSE(key.readString("NobrelSync", value, "__no_result_found"));
    EXPECT_EQ(value, "__no_result_found");

    // Switching off what is not there changes nothing.
    key.deleteValue("NobrelSync");
    EXPECT_FALSE(Poco::File(key.entryPath("NobrelSync")).exists());

    // Any data counts as switched on, also empty data; only the default text
    // itself reads as off.
    const std::string cases[] = {"\"/opt/nobrel sync/nobrelsync\"", "", "__no_result_found", "\"C:\\\\x\""};
    for (const std::string& data : cases)
    {
        ASSERT_TRUE(key.writeString("NobrelSync", data));
        // The return value tells stored from missing, whatever the data is: "__no_result_found"
        // was written in the third round and is read back with true.
        EXPECT_TRUE(key.readString("NobrelSync", value, "__no_result_found"));
        EXPECT_EQ(value, data);
    }
    // A line break would let the data add lines of its own to the entry.
    EXPECT_FALSE(key.writeString("NobrelSync", "\"/x\"\nHidden=true"));
    // The refused write left the entry alone, so the last value of the loop is still there.
    EXPECT_TRUE(key.readString("NobrelSync", value, "__no_result_found"));
    EXPECT_EQ(value, "\"C:\\\\x\"");

    // A folder that cannot be made: reads say "not set", writes do nothing.
    writeFile(dir.file("file"), "x");
    // The parent of this folder is a regular file, so the folder cannot be created, whatever
    // rights the test runs with.
    RegistryKey broken(dir.file("file") + "/autostart");
    EXPECT_FALSE(broken.isUsable());
    EXPECT_FALSE(broken.readString("NobrelSync", value, "__no_result_found"));
    EXPECT_EQ(value, "__no_result_found");
    EXPECT_FALSE(broken.writeString("NobrelSync", "x"));
}

TEST(RegistryKeyTest, QuotedProgramPath)
{
    // Inside the quotes a dollar sign, backtick, double quote and backslash each get a backslash
    // in front. A percent sign is doubled instead, because it starts a field code in an Exec line:
    // /x/100%/n becomes "/x/100%%/n".
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/nobrelsync", "\"/usr/bin/nobrelsync\""},
        {"/home/a b/nobrelsync", "\"/home/a b/nobrelsync\""},
        {"/x/$HOME`id`/\"q\"/\\", "\"/x/\\$HOME\\`id\\`/\\\"q\\\"/\\\\\""},
        {"/x/100%/n", "\"/x/100%%/n\""},
    };
    for (const auto& [path, quoted] : cases)
        EXPECT_EQ(RegistryKey::quoteProgramPath(path), quoted) << path;
}

class StartAtLogonTest : public UiTest
{
};

TEST_F(StartAtLogonTest, FirstStartSwitchesItOnOnce)
{
    ASSERT_TRUE(startApp());
    const std::string entry = env->xdgConfig() + "/autostart/NobrelSync.desktop";
    ASSERT_TRUE(Poco::File(entry).exists());
    EXPECT_NE(readFile(entry).find("Exec=" + RegistryKey::quoteProgramPath(
                                                 Platform::Platform::instance().executablePath())),
              std::string::npos);
    EXPECT_TRUE(Sync::isRunAtStartup());
    // The marker is kept in the database and so outlives the restart below, where the entry has to
    // stay absent.
    EXPECT_EQ(runner().getDB()->getConfig("APP", "STARTUPDONE", "0"), "1");
    EXPECT_FALSE(runner().isRunning());

    // The user switches it off from the menu; a restart keeps it off.
    wxCommandEvent toggle(wxEVT_MENU, Sync::MyTaskBarIcon::ID_RUN_AT_STARTUP);
    dialog().taskBarIcon()->ProcessEvent(toggle);
    EXPECT_FALSE(Poco::File(entry).exists());
    wxUpdateUIEvent update(Sync::MyTaskBarIcon::ID_RUN_AT_STARTUP);
    dialog().taskBarIcon()->ProcessEvent(update);
    EXPECT_FALSE(update.GetChecked());

    app().shutDown();
    // TearDown shuts the app down whenever this flag is set, so it has to follow the shut-down
    // done by hand. startApp sets it again from its own result.
    started = false;
    ASSERT_TRUE(startApp());
    EXPECT_FALSE(Poco::File(entry).exists());
}

TEST_F(StartAtLogonTest, SecondInstanceIsRefused)
{
    // The holder uses the same configuration folder as startApp and creates no runner; holding the
    // folder is enough to refuse the second start. It must stay in scope until startApp has been
    // called.
    Sync::AppStartup holder;
    Sync::AppStartup::Options options;
    options.configFolder = env->configDir();
    options.createRunner = false;
    ASSERT_TRUE(holder.init(options));
    EXPECT_FALSE(startApp());
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].text,
              "Nobrel Sync Application or Nobrel Server with Sync App is already running. Exiting!");
    EXPECT_EQ(prompter.messages[0].caption, "Error");
    EXPECT_EQ(prompter.messages[0].style, wxOK | wxICON_EXCLAMATION);
}

} // namespace Nobrel::Test
