/*
 * Runs the tray icon: its tooltip, balloons and menu, and the actions behind the menu. On each
 * tick of the settings dialog's timer, onTimer() takes news from the status source and refreshes
 * the tooltip. The menu is built afresh from the runner's state when it is wanted, and onMenu()
 * sends a chosen entry to its method. The runner, the dialog and the prompter are looked up in
 * UiState at the time of use, because a runner or dialog may be absent. Questions and messages go
 * through the prompter.
 */
#include "ui/MyTaskBarIcon.h"

#include "app/FSAppRunner.h"
#include "app/HeldDeletionsSummary.h"
#include "local/FSSyncDB.h"
#include "local/SyncExclusions.h"
#include "platform/Platform.h"
#include "support/Util.h"
#include "ui/ActivityViewer.h"
#include "ui/MyDialog.h"
#include "ui/Prompter.h"
#include "ui/RegistryKey.h"
#include "ui/TrayBalloons.h"
#include "ui/TrayIconImage.h"
#include "ui/UiState.h"
#include "ui/UpdateCheck.h"

#include <algorithm>

#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>

namespace Nobrel::Sync {

namespace {

const char* const SYNC_FOLDER_NAME = "NobrelSync";

FSAppRunner* runner()
{
    return UiState::get().runner;
}

} // namespace

MyTaskBarIcon::MyTaskBarIcon() : _source(std::make_shared<RunnerStatusSource>())
{
    // Binds a whole range of ids, so the id of a new menu entry must lie between these two to
    // reach onMenu().
    Bind(wxEVT_MENU, &MyTaskBarIcon::onMenu, this, ID_OPEN_FOLDER, ID_CHOOSE_FOLDERS);
    Bind(wxEVT_UPDATE_UI, &MyTaskBarIcon::onUpdateUI, this, ID_SYNC_ENABLED);
    Bind(wxEVT_UPDATE_UI, &MyTaskBarIcon::onUpdateUI, this, ID_RUN_AT_STARTUP);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &MyTaskBarIcon::onLeftDoubleClick, this);
    attachBalloonsTo(*this);
}

MyTaskBarIcon::~MyTaskBarIcon() = default;

void MyTaskBarIcon::setTooltip(const std::string& tooltip)
{
    _tooltip = tooltip;
    SetIcon(sampleIcon(), wxString::FromUTF8(tooltip));
}

// The source must not be null: the timer and the menu use it unchecked.
void MyTaskBarIcon::setStatusSource(std::shared_ptr<StatusSource> source)
{
    _source = std::move(source);
}

void MyTaskBarIcon::onTimer()
{
    if (!runner())
        return;
    // Done before the status is read, so the tooltip set below reflects a restart made here.
    runner()->restartIfExclusionsShrank();
    std::string title, message, extra;
    // Takes at most one notification per tick; further ones wait for the next ticks.
    if (_source->nextNotification(title, message, extra))
        showBalloon(title, message, BALLOON_TIMEOUT_MS);
    const std::string waiting = _source->waitingSummary();
    // The waiting summary gets a line of its own, and no empty line appears when there is none.
    setTooltip(_source->syncStatus() + (waiting.empty() ? std::string() : "\n" + waiting));
}

void MyTaskBarIcon::showBalloon(const std::string& title, const std::string& text, int timeoutMs)
{
    _balloons.push_back({title, text, timeoutMs});
    // Kept in a member so that the notification object outlives this call; the next balloon
    // replaces it.
    _lastNotification = std::make_unique<wxNotificationMessage>(wxString::FromUTF8(title), wxString::FromUTF8(text));
    _lastNotification->SetFlags(wxICON_INFORMATION);
    _lastNotification->SetIcon(sampleIcon());
    // wxWidgets counts in whole seconds: 2500 ms becomes 2. Anything below 1000 becomes 0, which
    // stands for no timeout at all.
    _lastNotification->Show(timeoutMs / 1000);
}

// Shortens a status for the menu. A text of 25 characters is returned whole, whatever its length
// in bytes; with 26, the loop meets the start of the last one, cuts before it and adds "...".
std::string MyTaskBarIcon::statusSummary(const std::string& status)
{
    // Count characters, so that a cut never splits a UTF-8 sequence.
    const std::size_t limit = 25;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < status.size(); ++i)
    {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
        if ((static_cast<unsigned char>(status[i]) & 0xC0) == 0x80)
            continue;
        if (chars == limit)
            return status.substr(0, i) + "...";
        ++chars;
    }
    return status;
}

// wxWidgets calls this when the menu is to open and deletes the returned menu afterwards, so it
// must be a new one each time.
wxMenu* MyTaskBarIcon::CreatePopupMenu()
{
    return buildMenu();
}

// The caller owns the returned menu. Without a runner it still holds the entries that do not
// depend on syncing, and the methods behind them cope with a missing runner themselves.
wxMenu* MyTaskBarIcon::buildMenu()
{
    FSAppRunner* app = runner();
    const bool running = app && app->isRunning();
    auto* menu = new wxMenu;
    menu->Append(ID_OPEN_FOLDER, "&Open Sync Folder");
    if (running)
    {
        menu->Append(ID_OPEN_SERVER, "&Open Nobrel Server");
        menu->Append(ID_FORCE_SYNC, "Force Sync");
        menu->Append(ID_RECENT_ACTIVITY, "Recent Activity");
    }
    // Shown whenever deletions wait for an answer, syncing on or off.
    if (auto db = app ? app->getDB() : nullptr)
    {
        // The number goes into the label: three held deletions show as "Held Deletions (3)...".
        const std::int64_t held = db->countHeldDeletions();
        if (held > 0)
            menu->Append(ID_HELD_DELETIONS, wxString::FromUTF8("Held Deletions (" + std::to_string(held) + ")..."));
    }
    menu->AppendSeparator();
    if (running)
    {
        std::string data;
        if (auto db = app->getDB())
            data = Util::readableFileSize(db->getTotalSize(), 2) + ", " + std::to_string(db->getNumFiles()) + " files";
        menu->Append(ID_DATA_SUMMARY, wxString::FromUTF8(data));
        // The two summary lines are there to be read; being disabled, they cannot be chosen and
        // need no case in onMenu().
        menu->Enable(ID_DATA_SUMMARY, false);
        menu->Append(ID_STATUS_SUMMARY, wxString::FromUTF8(statusSummary(_source->syncStatus())));
        menu->Enable(ID_STATUS_SUMMARY, false);
        menu->AppendSeparator();
    }
    menu->AppendCheckItem(ID_SYNC_ENABLED, running ? "Sync Enabled" : "Re-enable Sync");
    menu->AppendCheckItem(ID_RUN_AT_STARTUP, wxString::FromUTF8(Platform::Platform::instance().startAtLoginLabel()));
    menu->Append(ID_CHECK_VERSION, "Check for New Version");
    menu->Append(ID_SETTINGS, "Settings");
    menu->Append(ID_CHANGE_LOCATION, "Change Location");
    menu->Append(ID_CHOOSE_FOLDERS, "Choose Folders...");
    menu->Append(ID_RESET, "Reset all Sync Data");
    menu->Append(ID_ABOUT, "About");
    menu->AppendSeparator();
    menu->Append(ID_EXIT, "E&xit");
    // The check marks as the update events would set them, also when the menu
    // is shown outside the tray.
    menu->Check(ID_SYNC_ENABLED, running);
    menu->Check(ID_RUN_AT_STARTUP, isRunAtStartup());
    return menu;
}

void MyTaskBarIcon::onMenu(wxCommandEvent& event)
{
    switch (event.GetId())
    {
    case ID_OPEN_FOLDER: openSyncFolder(); break;
    case ID_OPEN_SERVER: openServerPage(); break;
    case ID_FORCE_SYNC: forceSync(); break;
    case ID_RECENT_ACTIVITY: openRecentActivity(); break;
    case ID_SYNC_ENABLED: switchSync(); break;
    case ID_RUN_AT_STARTUP: switchRunAtStartup(); break;
    case ID_CHECK_VERSION: checkForNewVersion(); break;
    case ID_SETTINGS: showSettings(); break;
    case ID_CHANGE_LOCATION: changeLocation(); break;
    case ID_HELD_DELETIONS: showHeldDeletions(); break;
    case ID_CHOOSE_FOLDERS: chooseFolders(); break;
    case ID_RESET: resetSyncData(); break;
    case ID_ABOUT: showAbout(); break;
    case ID_EXIT: exitApplication(); break;
    // Ids in the bound range without a case are left to other handlers.
    default: event.Skip(); break;
    }
}

void MyTaskBarIcon::onUpdateUI(wxUpdateUIEvent& event)
{
    if (event.GetId() == ID_SYNC_ENABLED)
        event.Check(runner() && runner()->isRunning());
    else if (event.GetId() == ID_RUN_AT_STARTUP)
        event.Check(isRunAtStartup());
}

void MyTaskBarIcon::onLeftDoubleClick(wxTaskBarIconEvent&)
{
    openSyncFolder();
}

void MyTaskBarIcon::openSyncFolder()
{
    if (runner())
        Util::launchDefaultBrowser(runner()->getSyncFolder());
}

// Without a runner nothing happens; with one but no server address, the user is told to set it up.
void MyTaskBarIcon::openServerPage()
{
    if (!runner())
        return;
    const std::string url = runner()->getServerURL();
    if (url.empty())
        UiState::get().ask().showMessage("Server settings not setup. Please set it up first.", "Warning",
                                         wxOK | wxICON_ERROR);
    else
        Util::launchDefaultBrowser(url);
}

void MyTaskBarIcon::forceSync()
{
    if (runner())
        runner()->requestSync();
}

void MyTaskBarIcon::openRecentActivity()
{
    // ShowModal() returns when the viewer is closed, so the object can live on the stack.
    ActivityViewer viewer(UiState::get().dialog);
    viewer.ShowModal();
}

void MyTaskBarIcon::switchSync()
{
    FSAppRunner* app = runner();
    if (!app)
        return;
    // Decides by the runner's state, not by the menu's check mark, which may be out of date by the
    // time of the click.
    if (app->isRunning())
        app->stop();
    else
        app->start();
}

void MyTaskBarIcon::switchRunAtStartup()
{
    setRunAtStartup(!isRunAtStartup());
}

void MyTaskBarIcon::checkForNewVersion()
{
    Prompter& prompter = UiState::get().ask();
    FSAppRunner* app = runner();
    const std::string feed =
        UpdateCheck::feedUrlFor(UiState::get().updateFeedUrl, app ? app->getServerURL() : std::string());
    // With a false result the user still gets an answer to the click; otherwise this method shows
    // nothing of its own.
    if (!UpdateCheck::checkForUpdate(feed, prompter))
        prompter.showMessage("You are already running the latest version!", "Check for New Versions",
                             wxOK | wxICON_INFORMATION);
}

void MyTaskBarIcon::showSettings()
{
    if (MyDialog* dialog = UiState::get().dialog)
    {
        dialog->Show();
        dialog->Raise();
    }
}

// Asks for a place, derives the new sync folder from it, asks for confirmation and lets the runner
// do the move. Up to the call of changeSyncLocation() nothing is changed, so cancelling either
// question has no effect.
void MyTaskBarIcon::changeLocation()
{
    Prompter& prompter = UiState::get().ask();
    const std::string current = runner() ? runner()->getSyncFolder() : std::string();
    // The chooser opens where the sync folder lies: accepted as it opens, the
    // choice must not be a folder inside the sync folder.
    std::string start = current;
    // Trailing slashes would make the last part empty; the size check keeps "/" itself.
    while (start.size() > 1 && start.back() == '/')
        start.pop_back();
    const std::size_t slash = start.rfind('/');
    // "/home/john/NobrelSync" starts the chooser in "/home/john" and "/NobrelSync" in "/". Without
    // a slash the start is empty.
    start = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : start.substr(0, slash);
    std::string chosen;
    if (!prompter.chooseFolder("Choose Sync Location", start, chosen))
        return;
    while (chosen.size() > 1 && chosen.back() == '/')
        chosen.pop_back();
    // A folder named like the sync folder is taken itself (the sync folder
    // found again elsewhere); any other gets one of that name inside.
    const std::size_t last = chosen.rfind('/');
    const std::string chosenName = last == std::string::npos ? chosen : chosen.substr(last + 1);
    // "/data" becomes "/data/NobrelSync", "/data/NobrelSync" stays as it is, and "/" becomes
    // "/NobrelSync" without a doubled slash.
    const std::string newFolder =
        chosenName == SYNC_FOLDER_NAME ? chosen : (chosen == "/" ? chosen : chosen + "/") + SYNC_FOLDER_NAME;
    // Choosing the present folder ends here only if the runner reports no problem with it;
    // otherwise the same path goes on to the runner.
    if (newFolder == current && runner() && runner()->getFolderProblem().empty())
    {
        prompter.showMessage("The sync folder is already " + current, "Sync Location Not Changed",
                             wxOK | wxICON_INFORMATION);
        return;
    }
    const int answer = prompter.showMessage(
        "This will move the Sync folder and all the files inside from its current location into the folder " +
            newFolder,
        "Change Sync Location?", wxYES_NO | wxICON_QUESTION);
    // The runner is looked up again because events are handled while a question is open, and it
    // may be gone by now.
    if (answer != wxYES || !runner())
        return;
    bool changed = false;
    {
        // The block ends the busy display before the result is shown.
        BusyScope busy(prompter, "Changing Sync Location, Please wait...");
        changed = runner()->changeSyncLocation(newFolder);
    }
    if (changed)
        prompter.showMessage("Folder Location Changed Successfully!", "Sync Location changed",
                             wxOK | wxICON_INFORMATION);
    else
        prompter.showMessage("Folder Location Change Failed!\n\n" + runner()->getLocationError(),
                             "Sync Location Not Changed", wxOK | wxICON_INFORMATION);
}

// Lets the user pick the folders to sync and stores the unchecked ones. With the folders a, b and
// c and b unchecked so far, the boxes start as true, false, true; if the user clears c as well, b
// and c are stored.
void MyTaskBarIcon::chooseFolders()
{
    FSAppRunner* app = runner();
    // The shared pointer keeps the database object alive while the questions are open.
    std::shared_ptr<FSSyncDB> db = app ? app->getDB() : nullptr;
    if (!db)
        return;
    const std::vector<std::string> folders = SyncExclusions::choosableFolders(*db);
    if (folders.empty())
    {
        UiState::get().ask().showMessage("There are no folders to choose from yet: they are listed once synced.",
                                         "Choose Folders", wxOK | wxICON_INFORMATION);
        return;
    }
    const std::vector<std::string> unchecked = SyncExclusions::uncheckedFolders(*db);
    std::vector<bool> checked;
    // The binary search needs uncheckedFolders() to return a sorted list. The boxes run parallel
    // to the folders, index by index.
    for (const std::string& folder : folders)
        checked.push_back(!std::binary_search(unchecked.begin(), unchecked.end(), folder));
    // The boxes go in with the present choice and come back with the user's; cancelling leaves the
    // stored choice alone.
    if (!UiState::get().ask().chooseItems(
            "Checked folders are synced to this computer.\nAn unchecked folder is not downloaded here. A copy "
            "already here\nstays as it is, no longer synced: deleting it does not delete it\non the server.",
            "Choose Folders", folders, checked))
        return;
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < folders.size(); ++i)
    {
        if (!checked[i])
            chosen.push_back(folders[i]);
    }
    // An unchanged choice causes no restart. The comparison heeds order, and chosen follows the
    // order of folders.
    if (chosen == unchecked)
        return;
    // If storing fails, syncing goes on without a restart.
    if (!SyncExclusions::setUncheckedFolders(*db, chosen))
    {
        UiState::get().ask().showMessage("The folder choice could not be stored.", "Choose Folders",
                                         wxOK | wxICON_ERROR);
        return;
    }
    // A start takes the choice up (and matches afresh what comes back).
    if (app->isRunning())
        app->start();
}

// Asks what to do with deletions that were held back. Without a database, after a failed read or
// with nothing held, no question appears.
void MyTaskBarIcon::showHeldDeletions()
{
    FSAppRunner* app = runner();
    std::shared_ptr<FSSyncDB> db = app ? app->getDB() : nullptr;
    std::vector<HeldDeletion> held;
    if (!db || !db->getHeldDeletions(held) || held.empty())
        return;
    const HeldDeletionsSummary summary(held);
    const int answer = UiState::get().ask().askChoice(
        summary.text() + "\nThese deletions are held back because they took many files at once. Files deleted on "
                         "this computer go to the trash.",
        "Held Deletions", summary.confirmLabel(), "Restore my files");
    // An answer other than the two buttons decides nothing, so the deletions remain held and the
    // menu entry can offer them again.
    if (answer != wxYES && answer != wxNO)
        return;
    db->decideHeldDeletions(answer == wxYES ? HeldDeletion::Confirm : HeldDeletion::Restore);
    // Asks for a sync at once, so the decision does not have to wait for a later one.
    app->requestSync();
}

void MyTaskBarIcon::resetSyncData()
{
    Prompter& prompter = UiState::get().ask();
    const int answer = prompter.showMessage(
        "Do you want to clear all Synchronization Data? Warning: This might require a resync of the all contents in "
        "the sync folder once again",
        "Confirm Clear Synchronization Data", wxYES_NO | wxICON_QUESTION);
    if (answer != wxYES)
        return;
    if (FSAppRunner* app = runner())
    {
        // Also a worker whose thread never ran (no settings) must go, or the
        // clearing would be refused.
        app->stop();
        app->clearSyncData(true);
    }
    if (MyDialog* dialog = UiState::get().dialog)
    {
        dialog->Show();
        // Loads the fields after the clearing, so they show what the runner holds now and not the
        // values from before.
        dialog->loadSettings();
    }
}

// The dialog composes the text and passes it back to showBalloon() of its tray icon.
void MyTaskBarIcon::showAbout()
{
    if (MyDialog* dialog = UiState::get().dialog)
        dialog->showAbout();
}

void MyTaskBarIcon::exitApplication()
{
    // Must be set before Close(): the dialog's close handler reads it and would otherwise just
    // hide the window, leaving the program running.
    UiState::get().exiting = true;
    if (MyDialog* dialog = UiState::get().dialog)
        dialog->Close(true);
}

} // namespace Nobrel::Sync
