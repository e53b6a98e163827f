/*
 * Exercises the tray icon of a started application: the menu it builds, its reaction to menu and
 * timer events, its balloons and tooltip, and the questions it asks about folders and held
 * deletions. Events are handed straight to the handlers, and the results are read from the runner,
 * the sync database and the recording prompter. Tests of the syncing state go through
 * startSyncing, which needs the real server process; the others start the app without settings.
 * The screenshot tests switch to real dialogs for a moment, so a timer has to close what would
 * otherwise block the test.
 */
#include "app/FSAppRunner.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "local/SyncExclusions.h"
#include "tests/support/ServerProcess.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MyApp.h"
#include "ui/MyDialog.h"
#include "ui/MyTaskBarIcon.h"
#include "ui/RegistryKey.h"
#include "ui/UiState.h"

#include <Poco/UUIDGenerator.h>

#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <deque>
#include <functional>

using Nobrel::Sync::MyTaskBarIcon;
using Nobrel::Sync::UiState;

namespace Nobrel::Test {

namespace {

// Separators become "-" and take an index of their own, so positions in the result match positions
// in the menu. The mnemonic marks are kept, as in "E&xit".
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
        // On an empty queue the three outputs stay as they were; the return value alone says
        // whether they hold a notification.
        if (queue.empty())
            return false;
        title = queue.front().first;
        message = queue.front().second;
        extra = "unused";
        queue.pop_front();
        return true;
    }
    std::string syncStatus() override { return status; }
    std::string waitingSummary() override { return waiting; }
    // Empty by default, in which case the tooltip consists of the status alone.
    std::string waiting;
};

class TrayTest : public UiTest
{
protected:
    // Asks for the check mark the way the toolkit does, with an update event. GetChecked is false
    // also when no handler answered, so just a true result proves that one ran.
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

    /// Runs show with the application's own prompter, so a real dialog opens; a
    /// timer takes its picture and closes it with a key press. False when no
    /// picture was taken.
    bool screenshotOfModal(const std::string& name, const std::function<void()>& show)
    {
        Sync::Prompter* scripted = UiState::get().prompter;
        // Without a prompter in the shared state the application uses its own. The scripted one is
        // put back after show() returns, since later steps of a test count on its records.
        UiState::get().prompter = nullptr;
        bool shot = false;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (shot)
                return;
            // Set before the picture is taken, because takeScreenshot pumps events itself and a
            // further tick in that time must return at once.
            shot = true;
            takeScreenshot(name);
            // Escape closes the dialog without a decision, which the callers confirm by checking
            // that nothing was changed.
            wxUIActionSimulator().Char(WXK_ESCAPE);
        });
        // The timer must be running before show(), which does not return until the dialog is
        // closed; the dialog's own event loop delivers the tick.
        timer.StartOnce(1000);
        show();
        UiState::get().prompter = scripted;
        return shot;
    }

};

} // namespace

TEST_F(TrayTest, MenuWithSyncingOffAndOn)
{
    ASSERT_TRUE(startApp());
    ASSERT_FALSE(runner().isRunning());
    // The caller owns the menu that buildMenu returns, and no popup is needed to inspect it.
    std::unique_ptr<wxMenu> off(dialog().taskBarIcon()->buildMenu());
    EXPECT_EQ(labels(*off), (std::vector<std::string>{"&Open Sync Folder", "-", "Re-enable Sync",
                                                      "Start at Login", "Check for New Version", "Settings",
                                                      "Change Location", "Choose Folders...",
                                                      "Reset all Sync Data", "About", "-", "E&xit"}));
    EXPECT_FALSE(off->IsChecked(MyTaskBarIcon::ID_SYNC_ENABLED));
    EXPECT_FALSE(checkedByUpdateEvent(MyTaskBarIcon::ID_SYNC_ENABLED));
    app().shutDown();
    // startSyncing starts the app a second time in this test, so the flag must first record that
    // the first run has ended.
    started = false;

    startSyncing();
    std::unique_ptr<wxMenu> on(dialog().taskBarIcon()->buildMenu());
    const std::vector<std::string> items = labels(*on);
    // The count includes the separators, and so do the indexes below.
    ASSERT_EQ(items.size(), 18u);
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
    // The labels depend on the state at the time of building, so a new menu is needed after the
    // worker has stopped. Index 2 is the same place as in the first menu.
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
    // Should PopupMenu return before the timer has fired, events are pumped for about 10 more
    // seconds at most, in steps of 100 ms.
    for (int waited = 0; !shot && waited < 10000; waited += 100)
        pumpEvents(100);
    EXPECT_TRUE(shot);
}

TEST_F(TrayTest, StatusSummaryCutsAfter25Characters)
{
    // The limit counts characters, not bytes: 25 pass unchanged and a 26th is replaced by the
    // dots. "Downloading: " has 13 characters, so 12 of the 20 accented letters remain. Each of
    // these takes two bytes in UTF-8, and a cut after 25 bytes would leave just 6.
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
    // Before a status source is set, the tooltip is the program name followed by a line break.
    EXPECT_EQ(icon.tooltip(), "NobrelSync\n");
    auto status = std::make_shared<ScriptedStatus>();
    status->queue = {{"Nobrel Sync", "3 files received"}, {"Nobrel Sync", "1 file sent"}, {"Other", "third"}};
    status->status = "Downloading report.docx";
    icon.setStatusSource(status);

    // Four ticks meet three notifications: the count goes 1, 2, 3 and stays at 3, because the last
    // tick finds the queue empty.
    for (std::size_t tick = 1; tick <= 4; ++tick)
    {
        // A timer event made by hand gives one tick per round without waiting for the real
        // interval.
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

    // What waits for a retry or an answer shows under the status.
    status->waiting = "2 items not synced, 60 deletions held back";
    icon.onTimer();
    EXPECT_EQ(icon.tooltip(), "Downloading report.docx\n2 items not synced, 60 deletions held back");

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
    // Closing the window hides it and leaves the object alive, so the tray icon and the pointer in
    // the shared state remain usable.
    ASSERT_NE(UiState::get().dialog, nullptr);
    EXPECT_FALSE(dialog().IsShown());

    wxCommandEvent exit(wxEVT_MENU, MyTaskBarIcon::ID_EXIT);
    dialog().taskBarIcon()->ProcessEvent(exit);
    EXPECT_TRUE(UiState::get().exiting);
    // wxWidgets deletes top-level windows in idle time, so an idle pass is needed before the
    // pointer becomes null. After it dialog() must not be called, as it would dereference that
    // null pointer.
    wxTheApp->ProcessIdle();
    EXPECT_EQ(UiState::get().dialog, nullptr);
}

namespace {

/// Two top folders as a sync would have recorded them.
void recordFolders(Sync::FSSyncDB& db)
{
    for (const char* name : {"docs", "Photos"})
    {
        Sync::FSSyncRecord record(Poco::UUIDGenerator::defaultGenerator().createRandom(), 0, name, "",
                                  std::string("\\") + name, 0, 0, "", "", "PC1");
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(db.insertObject(record));
    }
}

} // namespace

TEST_F(TrayTest, ChooseFoldersUnchecksAndChecksAgain)
{
    startSyncing();
    Sync::FSSyncDB& db = *runner().getDB();
    recordFolders(db);

    // Cancelled: nothing changes.
    sendMenuCommand(MyTaskBarIcon::ID_CHOOSE_FOLDERS);
    // The folders were recorded as docs, Photos and are offered the other way round, because
    // capitals sort before small letters. The answers below follow the offered order.
    EXPECT_EQ(prompter.offeredItems, (std::vector<std::string>{"Photos", "docs"}));
    EXPECT_EQ(prompter.offeredChecks, (std::vector<bool>{true, true}));
    EXPECT_TRUE(Sync::SyncExclusions::uncheckedFolders(db).empty());

    // One state per offered item: Photos is unchecked and docs stays checked.
    prompter.itemsAnswer = {false, true};
    sendMenuCommand(MyTaskBarIcon::ID_CHOOSE_FOLDERS);
    EXPECT_EQ(Sync::SyncExclusions::uncheckedFolders(db), (std::vector<std::string>{"Photos"}));
    EXPECT_TRUE(runner().isRunning());
    // The stored choice and the applied one are separate states. The line above shows that the
    // choice was saved, this one that the restarted sync works with it.
    EXPECT_EQ(Sync::SyncExclusions::applied(db).uncheckedFolders(), (std::vector<std::string>{"Photos"}))
        << "the restart took the choice up";

    prompter.itemsAnswer = {true, true};
    sendMenuCommand(MyTaskBarIcon::ID_CHOOSE_FOLDERS);
    // The second offer starts from the stored choice, so Photos comes up unchecked.
    EXPECT_EQ(prompter.offeredChecks, (std::vector<bool>{false, true}));
    EXPECT_TRUE(Sync::SyncExclusions::uncheckedFolders(db).empty());
    EXPECT_TRUE(Sync::SyncExclusions::applied(db).empty());
    EXPECT_TRUE(runner().isRunning());
}

TEST_F(TrayTest, ChooseFoldersDialogScreenshot)
{
    startSyncing();
    recordFolders(*runner().getDB());
    EXPECT_TRUE(screenshotOfModal("choose-folders", [&] { dialog().taskBarIcon()->chooseFolders(); }));
    EXPECT_TRUE(Sync::SyncExclusions::uncheckedFolders(*runner().getDB()).empty());
}

} // namespace Nobrel::Test

namespace Nobrel::Test {

namespace {

/// Held deletions as the scan and the apply step record them.
void holdSome(Sync::FSSyncDB& db)
{
    std::vector<Sync::HeldDeletion> rows;
    for (int i = 0; i < 3; ++i)
    {
        Sync::HeldDeletion row;
        row.id = Poco::UUIDGenerator::defaultGenerator().createRandom();
        // Gives docs\f0.txt, docs\f1.txt and photos\2024\p.jpg, so that one folder has two files
        // and a nested one has a single file. Their direction stays at its default, which the
        // dialog counts as deleted on this computer.
        row.fullPath = i < 2 ? "docs\\f" + std::to_string(i) + ".txt" : "photos\\2024\\p.jpg";
        rows.push_back(row);
    }
    Sync::HeldDeletion incoming;
    incoming.id = Poco::UUIDGenerator::defaultGenerator().createRandom();
    incoming.fullPath = "music\\song.ogg";
    incoming.direction = Sync::HeldDeletion::FromServer;
    incoming.friendly = "Laptop";
    rows.push_back(incoming);
    ASSERT_TRUE(db.holdDeletions(rows));
}

} // namespace

TEST_F(TrayTest, HeldDeletionsAreOfferedInTheMenuAndAnswered)
{
    startSyncing();
    Sync::FSSyncDB& db = *runner().getDB();
    std::unique_ptr<wxMenu> none(dialog().taskBarIcon()->buildMenu());
    EXPECT_EQ(none->FindItem(MyTaskBarIcon::ID_HELD_DELETIONS), nullptr);

    holdSome(db);
    std::unique_ptr<wxMenu> menu(dialog().taskBarIcon()->buildMenu());
    ASSERT_NE(menu->FindItem(MyTaskBarIcon::ID_HELD_DELETIONS), nullptr);
    // Three deletions made here and one from another computer add up to 4.
    EXPECT_EQ(labels(*menu)[4], "Held Deletions (4)...");

    // Decide later: nothing changes.
    prompter.choiceAnswer = wxCANCEL;
    sendMenuCommand(MyTaskBarIcon::ID_HELD_DELETIONS);
    ASSERT_EQ(prompter.choices.size(), 1u);
    const auto& choice = prompter.choices[0];
    EXPECT_EQ(choice.caption, "Held Deletions");
    EXPECT_EQ(choice.yesLabel, "Delete them everywhere");
    EXPECT_EQ(choice.noLabel, "Restore my files");
    EXPECT_NE(choice.text.find("3 files deleted on this computer are held back"), std::string::npos) << choice.text;
    // The files are grouped by folder and written with forward slashes, although the records hold
    // backslashes. The word follows the count: "2 files" but "1 file".
    EXPECT_NE(choice.text.find("  docs/ (2 files)\n  photos/2024/ (1 file)\n"), std::string::npos) << choice.text;
    EXPECT_NE(choice.text.find("1 file deleted on another computer (Laptop) is kept on this computer"),
              std::string::npos)
        << choice.text;
    std::vector<Sync::HeldDeletion> held;
    ASSERT_TRUE(db.getHeldDeletions(held));
    for (const auto& row : held)
        EXPECT_EQ(row.decision, Sync::HeldDeletion::Pending);

    // wxNO belongs to the second label, "Restore my files". The answer covers both directions, so
    // the row from the other computer becomes Restore as well.
    prompter.choiceAnswer = wxNO;
    sendMenuCommand(MyTaskBarIcon::ID_HELD_DELETIONS);
    held.clear();
    ASSERT_TRUE(db.getHeldDeletions(held));
    for (const auto& row : held)
        EXPECT_EQ(row.decision, Sync::HeldDeletion::Restore);
}

TEST_F(TrayTest, HeldDeletionsDialogScreenshot)
{
    startSyncing();
    holdSome(*runner().getDB());
    EXPECT_TRUE(screenshotOfModal("held-deletions", [&] { dialog().taskBarIcon()->showHeldDeletions(); }));
    std::vector<Sync::HeldDeletion> held;
    ASSERT_TRUE(runner().getDB()->getHeldDeletions(held));
    // Closing with Escape counts as deciding later, so the rows stay pending.
    for (const auto& row : held)
        EXPECT_EQ(row.decision, Sync::HeldDeletion::Pending);
}

} // namespace Nobrel::Test
