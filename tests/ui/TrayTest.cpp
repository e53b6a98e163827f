#include "app/FSAppRunner.h"
#include "local/FSSyncDB.h"
#include "tests/support/ServerProcess.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MyApp.h"
#include "ui/MyDialog.h"
#include "ui/MyTaskBarIcon.h"
#include "ui/RegistryKey.h"
#include "ui/UiState.h"

#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <deque>

using Nobrel::Sync::MyTaskBarIcon;
using Nobrel::Sync::UiState;

namespace Nobrel::Test {

namespace {

std::vector<std::string> labels(wxMenu& menu)
{
    std::vector<std::string> out;
    for (wxMenuItem* item : menu.GetMenuItems())
        out.push_back(item->IsSeparator() ? "-" : item->GetItemLabel().utf8_string());
    return out;
}

/// Notifications and a status text as a worker would offer them.
struct ScriptedStatus : Sync::StatusSource
{
    std::deque<std::pair<std::string, std::string>> queue;
    std::string status = "Idle";
    bool nextNotification(std::string& title, std::string& message, std::string& extra) override
    {
        if (queue.empty())
            return false;
        title = queue.front().first;
        message = queue.front().second;
        extra = "unused";
        queue.pop_front();
        return true;
    }
    std::string syncStatus() override { return status; }
};

class TrayTest : public UiTest
{
protected:
    bool checkedByUpdateEvent(int id)
    {
        wxUpdateUIEvent event(id);
        event.SetEventObject(dialog().taskBarIcon());
        dialog().taskBarIcon()->ProcessEvent(event);
        return event.GetChecked();
    }

    void sendMenuCommand(int id)
    {
        wxCommandEvent event(wxEVT_MENU, id);
        dialog().taskBarIcon()->ProcessEvent(event);
    }

};

} // namespace

TEST_F(TrayTest, MenuWithSyncingOffAndOn)
{
    ASSERT_TRUE(startApp());
    ASSERT_FALSE(runner().isRunning());
    std::unique_ptr<wxMenu> off(dialog().taskBarIcon()->buildMenu());
    EXPECT_EQ(labels(*off), (std::vector<std::string>{"&Open Sync Folder", "-", "Re-enable Sync",
                                                      "Run at Windows Startup", "Check for New Version", "Settings",
                                                      "Change Location", "Reset all Sync Data", "About", "-",
                                                      "E&xit"}));
    EXPECT_FALSE(off->IsChecked(MyTaskBarIcon::ID_SYNC_ENABLED));
    EXPECT_FALSE(checkedByUpdateEvent(MyTaskBarIcon::ID_SYNC_ENABLED));
    app().shutDown();
    started = false;

    startSyncing();
    std::unique_ptr<wxMenu> on(dialog().taskBarIcon()->buildMenu());
    const std::vector<std::string> items = labels(*on);
    ASSERT_EQ(items.size(), 17u);
    EXPECT_EQ(items[1], "&Open Nobrel Server");
    EXPECT_EQ(items[2], "Force Sync");
    EXPECT_EQ(items[3], "Recent Activity");
    EXPECT_EQ(items[5], "0 bytes, 0 files");
    EXPECT_FALSE(on->IsEnabled(MyTaskBarIcon::ID_DATA_SUMMARY));
    EXPECT_FALSE(on->IsEnabled(MyTaskBarIcon::ID_STATUS_SUMMARY));
    EXPECT_EQ(items[8], "Sync Enabled");
    EXPECT_TRUE(checkedByUpdateEvent(MyTaskBarIcon::ID_SYNC_ENABLED));

    // "Sync Enabled" stops the worker; the next menu offers to re-enable it.
    sendMenuCommand(MyTaskBarIcon::ID_SYNC_ENABLED);
    EXPECT_FALSE(runner().isRunning());
    std::unique_ptr<wxMenu> again(dialog().taskBarIcon()->buildMenu());
    EXPECT_EQ(labels(*again)[2], "Re-enable Sync");
    sendMenuCommand(MyTaskBarIcon::ID_SYNC_ENABLED);
    EXPECT_TRUE(runner().isRunning());
}

TEST_F(TrayTest, TrayMenuScreenshot)
{
    startSyncing();
    dialog().Show();
    dialog().Move(20, 60);
    std::unique_ptr<wxMenu> menu(dialog().taskBarIcon()->buildMenu());
    // The menu is modal while open: a timer takes the picture and closes it.
    bool shot = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (shot)
            return;
        shot = true;
        takeScreenshot("tray-menu");
        wxUIActionSimulator().Char(WXK_ESCAPE);
    });
    timer.StartOnce(700);
    dialog().PopupMenu(menu.get(), 40, 40);
    for (int waited = 0; !shot && waited < 10000; waited += 100)
        pumpEvents(100);
    EXPECT_TRUE(shot);
}

TEST_F(TrayTest, StatusSummaryCutsAfter25Characters)
{
    const struct
    {
        std::string status, shown;
    } cases[] = {
        {"Idle", "Idle"},
        {"1234567890123456789012345", "1234567890123456789012345"},
        {"12345678901234567890123456", "1234567890123456789012345..."},
        {"Downloading: éééééééééééééééééééé", "Downloading: éééééééééééé..."},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MyTaskBarIcon::statusSummary(c.status), c.shown) << c.status;
}

TEST_F(TrayTest, OneBalloonPerTickAndTheStatusAsTooltip)
{
    ASSERT_TRUE(startApp());
    MyTaskBarIcon& icon = *dialog().taskBarIcon();
    EXPECT_EQ(icon.tooltip(), "NobrelSync\n");
    auto status = std::make_shared<ScriptedStatus>();
    status->queue = {{"Nobrel Sync", "3 files received"}, {"Nobrel Sync", "1 file sent"}, {"Other", "third"}};
    status->status = "Downloading report.docx";
    icon.setStatusSource(status);

    for (std::size_t tick = 1; tick <= 4; ++tick)
    {
        wxTimerEvent event(*dialog().timer());
        dialog().GetEventHandler()->ProcessEvent(event);
        EXPECT_EQ(icon.balloons().size(), std::min<std::size_t>(tick, 3)) << "tick " << tick;
        EXPECT_EQ(icon.tooltip(), "Downloading report.docx");
    }
    ASSERT_EQ(icon.balloons().size(), 3u);
    EXPECT_EQ(icon.balloons()[0].text, "3 files received");
    EXPECT_EQ(icon.balloons()[2].title, "Other");
    EXPECT_EQ(icon.balloons()[1].timeoutMs, 10000);
    takeScreenshot("balloon");

    // Without a runner a tick does nothing.
    UiState::get().runner = nullptr;
    status->queue = {{"late", "late"}};
    icon.onTimer();
    EXPECT_EQ(icon.balloons().size(), 3u);
    UiState::get().runner = app().startup()->runner();
}

TEST_F(TrayTest, ServerPageWithoutSettingsWarns)
{
    ASSERT_TRUE(startApp());
    dialog().taskBarIcon()->openServerPage();
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].text, "Server settings not setup. Please set it up first.");
    EXPECT_EQ(prompter.messages[0].caption, "Warning");
}

TEST_F(TrayTest, CloseHidesAndOnlyExitDestroys)
{
    ASSERT_TRUE(startApp());
    dialog().Show();
    pumpEvents(300); // mapped, as a window the user can close
    dialog().Close();
    pumpEvents(300);
    ASSERT_NE(UiState::get().dialog, nullptr);
    EXPECT_FALSE(dialog().IsShown());

    wxCommandEvent exit(wxEVT_MENU, MyTaskBarIcon::ID_EXIT);
    dialog().taskBarIcon()->ProcessEvent(exit);
    EXPECT_TRUE(UiState::get().exiting);
    wxTheApp->ProcessIdle();
    EXPECT_EQ(UiState::get().dialog, nullptr);
}

} // namespace Nobrel::Test
