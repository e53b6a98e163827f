/*
 * Gives each UI test a fresh application in a private environment and a prompter that answers from
 * preset fields instead of opening dialogs. SetUp skips without a display and otherwise creates
 * the environment and resets the shared UI state; startApp then starts the one toolkit-wide
 * application object with the recording prompter. TearDown ends the app if it is still marked as
 * started and removes the environment last. The accessors read the shared state, so they are valid
 * only between a successful start and the shut-down.
 */
#include "tests/ui/UiTestSupport.h"

#include "app/FSAppRunner.h"
#include "support/RecordMap.h"
#include "tests/ui/DesktopSession.h"
#include "ui/MyApp.h"
#include "ui/MyDialog.h"
#include "ui/UiState.h"

#include <Poco/File.h>
#include <Poco/Thread.h>

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

namespace Nobrel::Test {

int RecordingPrompter::showMessage(const std::string& text, const std::string& caption, long style)
{
    messages.push_back({text, caption, style});
    if (style & wxYES_NO)
        return yesNoAnswer;
    return wxOK;
}

int RecordingPrompter::askChoice(const std::string& text, const std::string& caption, const std::string& yesLabel,
                                 const std::string& noLabel)
{
    choices.push_back({text, caption, yesLabel, noLabel});
    // The preset 0 is none of wxYES, wxNO and wxCANCEL, so a test has to choose an answer before
    // it triggers such a question.
    return choiceAnswer;
}

bool RecordingPrompter::chooseFolder(const std::string& message, const std::string& startFolder, std::string& chosen)
{
    chooserMessage = message;
    chooserStart = startFolder;
    if (folderToChoose.empty())
        return false;
    chosen = folderToChoose;
    return true;
}

bool RecordingPrompter::chooseItems(const std::string&, const std::string&, const std::vector<std::string>& items,
                                    std::vector<bool>& checked)
{
    offeredItems = items;
    offeredChecks = checked;
    if (itemsAnswer.empty())
        return false;
    // Replaces the whole vector, so the test must supply one state for each offered item in the
    // offered order; the sizes are not compared.
    checked = itemsAnswer;
    return true;
}

void RecordingPrompter::beginBusy(const std::string& text)
{
    busyTexts.push_back(text);
    ++busyDepth;
}

void RecordingPrompter::endBusy()
{
    --busyDepth;
}

void pumpEvents(int ms)
{
    for (int waited = 0; waited < ms; waited += 10)
    {
        // wxYield handles what the toolkit has received, and ProcessPendingEvents what was queued
        // for the application object. The time spent in handlers comes on top of the sleeps, so
        // the call can last longer than ms.
        wxYield();
        wxTheApp->ProcessPendingEvents();
        Poco::Thread::sleep(10);
    }
    wxYield();
}

void takeScreenshot(const std::string& name)
{
    if (!desktop().isRunning())
        return;
    Poco::File(NOBREL_UI_SCREENSHOT_DIR).createDirectories();
    const std::string path = std::string(NOBREL_UI_SCREENSHOT_DIR) + "/" + name + ".png";
    // Gives windows time to appear and paint before the picture. Timers can fire during this wait,
    // so a test's state may change here.
    pumpEvents(300);
    if (DesktopSession::findProgram("import").empty())
        return; // imagemagick is optional for the assertions
    EXPECT_TRUE(desktop().screenshot(path)) << path;
}

void UiTest::SetUp()
{
    // The skip returns from SetUp with env still null. TearDown runs all the same and copes with
    // that, as started is false and resetting a null pointer does nothing.
    if (!desktop().isRunning())
        GTEST_SKIP() << desktop().skipReason();
    env = std::make_unique<AppTestEnv>();
    Sync::UiState::get() = Sync::UiState();
}

void UiTest::TearDown()
{
    // The app has to end before the environment goes, because its configuration folder belongs to
    // that environment.
    if (started)
        app().shutDown();
    started = false;
    env.reset();
}

bool UiTest::startApp()
{
    Sync::AppStartup::Options options;
    options.configFolder = env->configDir();
    started = app().startUp(options, prompter);
    return started;
}

Sync::MyApp& UiTest::app()
{
    // The cast holds because main installs a MyApp as the application object before the toolkit
    // starts.
    return static_cast<Sync::MyApp&>(*wxTheApp);
}

Sync::MyDialog& UiTest::dialog()
{
    return *Sync::UiState::get().dialog;
}

Sync::FSAppRunner& UiTest::runner()
{
    return *Sync::UiState::get().runner;
}

void UiTest::startSyncing()
{
    server.addAccount("alice", "secret");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_TRUE(startApp());
    SyncSettings config;
    config.url = server.url();
    config.profile = "alice";
    config.password = "secret";
    // Storing the settings is what starts the worker; startApp alone leaves the runner idle. A
    // failed ASSERT in this method returns to the test, which then continues.
    runner().setServerConfig(config);
    ASSERT_TRUE(runner().isRunning());
}

} // namespace Nobrel::Test
