/*
 * Runs the tray icon's commands for resetting, moving the sync folder, checking for updates and
 * showing the version, by direct calls or by menu events. The fixture's prompter takes the place
 * of the user: a test sets the answer and the folder to choose beforehand, then reads the recorded
 * messages. Those messages pile up until a test clears them, so the expected counts depend on
 * where that happens. Update checks read a feed from a local HTTP fixture or from the test server.
 */
#include "app/FSAppRunner.h"
#include "tests/net/HttpFixture.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MyApp.h"
#include "ui/MyDialog.h"
#include "ui/MyTaskBarIcon.h"
#include "ui/UiState.h"
#include "ui/UpdateCheck.h"

#include <Poco/File.h>

#include <fstream>

#include <wx/msgdlg.h>
#include <wx/textctrl.h>

using Nobrel::Sync::UiState;
using Nobrel::Sync::UpdateCheck;

namespace Nobrel::Test {

namespace {

class FolderCommandsTest : public UiTest
{
protected:
    // Dereferenced without a check, so the icon must exist already. Each test that uses it calls
    // startSyncing() or startApp() first.
    Sync::MyTaskBarIcon& icon() { return *dialog().taskBarIcon(); }

};

const char* const kResetQuestion =
    "Do you want to clear all Synchronization Data? Warning: This might require a resync of the all contents in the "
    "sync folder once again";

} // namespace

TEST_F(FolderCommandsTest, ResetAskedAndAnsweredNo)
{
    startSyncing();
    prompter.yesNoAnswer = wxNO;
    icon().resetSyncData();
    // An ASSERT, because the lines below index the list and must not run when it is empty.
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].text, kResetQuestion);
    EXPECT_EQ(prompter.messages[0].caption, "Confirm Clear Synchronization Data");
    EXPECT_EQ(prompter.messages[0].style, wxYES_NO | wxICON_QUESTION);
    EXPECT_TRUE(runner().isRunning());
    EXPECT_EQ(runner().getServerConfig().url, server.url());
}

TEST_F(FolderCommandsTest, ResetClearsTheSettingsAndShowsTheDialog)
{
    startSyncing();
    // Hidden first, so that IsShown() further down proves that the reset itself brought the dialog
    // up.
    dialog().Hide();
    prompter.yesNoAnswer = wxYES;
    icon().resetSyncData();
    EXPECT_FALSE(runner().isRunning());
    EXPECT_EQ(runner().getServerConfig().url, "");
    EXPECT_TRUE(dialog().IsShown());
    EXPECT_EQ(dialog().urlField()->GetValue(), "http://");
    EXPECT_EQ(dialog().accountField()->GetValue(), "");
    EXPECT_EQ(dialog().passwordField()->GetValue(), "");
}

// The steps build on each other: the folder chosen, the answer given and the place of the sync
// folder carry over from one to the next. In order, they cover a cancelled chooser, the current
// folder, a refused question, a completed move and a target that is already in use.
TEST_F(FolderCommandsTest, ChangeLocation)
{
    startSyncing();
    const std::string oldFolder = runner().getSyncFolder();

    // Cancelled chooser: no question at all.
    icon().changeLocation();
    EXPECT_EQ(prompter.chooserMessage, "Choose Sync Location");
    EXPECT_EQ(prompter.chooserStart, env->home());
    EXPECT_TRUE(prompter.messages.empty());

    // Accepted as it opens: that is the sync folder itself, nothing moves.
    prompter.folderToChoose = prompter.chooserStart;
    icon().changeLocation();
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].text, "The sync folder is already " + oldFolder);
    // The name NobrelSync is appended to a chosen parent. Choosing the sync folder itself must not
    // create a second one inside it.
    EXPECT_FALSE(Poco::File(oldFolder + "/NobrelSync").exists());
    EXPECT_EQ(runner().getSyncFolder(), oldFolder);
    prompter.messages.clear();

    const std::string parent = env->path("elsewhere");
    Poco::File(parent).createDirectories();
    const std::string newFolder = parent + "/NobrelSync";
    // The trailing slash is deliberate input: the question below must still name the target with a
    // single slash before NobrelSync.
    prompter.folderToChoose = parent + "/";
    prompter.yesNoAnswer = wxNO;
    icon().changeLocation();
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].text,
              "This will move the Sync folder and all the files inside from its current location into the folder " +
                  newFolder);
    EXPECT_EQ(prompter.messages[0].caption, "Change Sync Location?");
    EXPECT_EQ(runner().getSyncFolder(), oldFolder);

    // The chosen folder is still the one from the step before, so only the answer differs. Saying
    // yes gives two messages, the question and then the result.
    prompter.messages.clear();
    prompter.yesNoAnswer = wxYES;
    icon().changeLocation();
    ASSERT_EQ(prompter.messages.size(), 2u);
    EXPECT_EQ(prompter.busyTexts.back(), "Changing Sync Location, Please wait...");
    EXPECT_EQ(prompter.messages[1].text, "Folder Location Changed Successfully!");
    EXPECT_EQ(prompter.messages[1].caption, "Sync Location changed");
    EXPECT_EQ(runner().getSyncFolder(), newFolder);
    EXPECT_TRUE(runner().isRunning());

    // A folder that holds files of its own is refused; syncing goes on where it was.
    const std::string full = env->path("full");
    Poco::File(full + "/NobrelSync").createDirectories();
    // The file lies in the NobrelSync folder inside the chosen one, since that is the target which
    // has to be empty. The answer is still yes from the previous step, so the refusal arrives as
    // the second message.
    writeFile(full + "/NobrelSync/mine.txt", "mine");
    prompter.messages.clear();
    prompter.folderToChoose = full;
    icon().changeLocation();
    ASSERT_EQ(prompter.messages.size(), 2u);
    // rfind() with position 0 tests for a prefix, which leaves the reason after the blank line
    // free. The next check looks for that reason.
    EXPECT_EQ(prompter.messages[1].text.rfind("Folder Location Change Failed!\n\n", 0), 0u) << prompter.messages[1].text;
    EXPECT_NE(prompter.messages[1].text.find("is not empty"), std::string::npos);
    EXPECT_EQ(runner().getSyncFolder(), newFolder);
    EXPECT_TRUE(runner().isRunning());
}

TEST_F(FolderCommandsTest, UpdateCheckReadsTheFeed)
{
    HttpFixture feed;
    // The handler holds this string by reference, so assigning it in the loop changes what the
    // next request is served.
    std::string body;
    feed.on(UpdateCheck::FEED_PATH,
            [&](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) { answer(response, body); });
    const std::string url = feed.url() + UpdateCheck::FEED_PATH;
    const struct
    {
        const char* name;
        std::string body;
        bool offered;
    } cases[] = {
        {"newer", "<response><info><version>3.66.1.1</version><win32url>ftp://x</win32url></info></response>", true},
        {"same", "<response><info><version>3.66.0.23160</version></info></response>", false},
        {"older", "<response><info><version>3.9.0</version></info></response>", false},
        {"no info record", "<response><other><version>9.0</version></other></response>", false},
        {"not xml", "<<<", false},
    };
    for (const auto& c : cases)
    {
        body = c.body;
        prompter.messages.clear();
        prompter.yesNoAnswer = wxYES; // the "ftp://" address must still not be opened
        // The result tells whether an update was offered, not whether its address was opened: the
        // first case returns true although the ftp address is refused.
        EXPECT_EQ(UpdateCheck::checkForUpdate(url, prompter), c.offered) << c.name;
        if (c.offered)
        {
            ASSERT_EQ(prompter.messages.size(), 1u);
            EXPECT_EQ(prompter.messages[0].caption, "New Update Available");
        }
        else
            EXPECT_TRUE(prompter.messages.empty()) << c.name;
    }
    EXPECT_FALSE(UpdateCheck::isWebAddress("ftp://x"));
    EXPECT_FALSE(UpdateCheck::isWebAddress("file:///etc"));
    EXPECT_TRUE(UpdateCheck::isWebAddress("https://x"));
    EXPECT_EQ(UpdateCheck::defaultFeedUrl().rfind("http://", 0), 0u);
}

TEST_F(FolderCommandsTest, NoNewerVersionFromTheMenu)
{
    ASSERT_TRUE(startApp());
    HttpFixture feed;
    feed.on(UpdateCheck::FEED_PATH, reply("<response><info><version>3.66.0.23160</version></info></response>"));
    UiState::get().updateFeedUrl = feed.url() + UpdateCheck::FEED_PATH;
    // The menu event also covers the link from the menu id to the command, which the direct call
    // further down skips.
    wxCommandEvent check(wxEVT_MENU, Sync::MyTaskBarIcon::ID_CHECK_VERSION);
    icon().ProcessEvent(check);
    // An unreachable feed looks the same.
    UiState::get().updateFeedUrl = "http://127.0.0.1:1" + std::string(UpdateCheck::FEED_PATH);
    icon().checkForNewVersion();
    // One message from each of the two checks, as nothing is cleared between them. Failing to
    // reach the feed is not reported as an error.
    ASSERT_EQ(prompter.messages.size(), 2u);
    for (const auto& message : prompter.messages)
    {
        EXPECT_EQ(message.text, "You are already running the latest version!");
        EXPECT_EQ(message.caption, "Check for New Versions");
        EXPECT_EQ(message.style, wxOK | wxICON_INFORMATION);
    }
}

TEST_F(FolderCommandsTest, TheFeedComesFromTheHomeServerUnlessTheConfigurationNamesOne)
{
    Nobrel::Test::TempDir feedDir;
    // The inner block closes the stream, so the whole feed is on disk before the server is told to
    // serve it.
    const std::string feedFile = feedDir.path() + "/served-feed.xml";
    {
        std::ofstream out(feedFile);
        ASSERT_TRUE(out) << feedFile;
        out << "<response><info><version>99.0.0.1</version><win32url>https://example.invalid/get</win32url></info>"
               "</response>";
    }
    server.setExtraArgs({"--update-feed", feedFile});
    startSyncing();
    // With nothing configured, the address is the home server's own plus the feed path.
    EXPECT_EQ(UpdateCheck::feedUrlFor("", runner().getServerURL()), server.url() + UpdateCheck::FEED_PATH);
    prompter.yesNoAnswer = wxNO;
    icon().checkForNewVersion();
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].caption, "New Update Available");

    // A feed named in the configuration file wins; one that is no web address does not.
    EXPECT_EQ(UpdateCheck::feedUrlFor("https://feeds.example/f.xml", server.url()), "https://feeds.example/f.xml");
    // "DEFAULT" counts as no address, which leaves the home server. Its trailing slash is dropped
    // so that the path does not begin with two.
    EXPECT_EQ(UpdateCheck::feedUrlFor("DEFAULT", "https://home.example/"),
              "https://home.example" + std::string(UpdateCheck::FEED_PATH));
    // Neither the configured value nor the empty home server is usable here, so the built-in
    // address is what remains.
    EXPECT_EQ(UpdateCheck::feedUrlFor("file:///etc/passwd", ""), UpdateCheck::defaultFeedUrl());
}

TEST_F(FolderCommandsTest, AboutBalloon)
{
    ASSERT_TRUE(startApp());
    wxCommandEvent about(wxEVT_MENU, Sync::MyTaskBarIcon::ID_ABOUT);
    icon().ProcessEvent(about);
    ASSERT_EQ(icon().balloons().size(), 1u);
    EXPECT_EQ(icon().balloons()[0].title, "NobrelSync Client");
    // Only the start is compared, so the text after the blank line may vary. The same version
    // number stands in the feed tests above as the one that is not newer, so they have to change
    // together.
    EXPECT_EQ(icon().balloons()[0].text.rfind("v3.66.0.23160\n\n", 0), 0u);
    EXPECT_EQ(icon().balloons()[0].timeoutMs, 10000);
}

} // namespace Nobrel::Test
