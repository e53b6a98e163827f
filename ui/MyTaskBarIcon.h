#pragma once

#include "ui/StatusSource.h"

#include <wx/taskbar.h>

#include <memory>
#include <string>
#include <vector>

class wxNotificationMessage;

namespace Nobrel::Sync {

/// The tray icon: tooltip with the sync status, balloons with what the sync
/// did, and the menu that reaches every command. Owned by MyDialog, which
/// drives onTimer. A balloon is a desktop notification (wxNotificationMessage)
/// with the title, text, time-out and icon a balloon would have.
/// GUI thread only.
class MyTaskBarIcon : public wxTaskBarIcon
{
public:
    enum MenuId
    {
        ID_OPEN_FOLDER = 10001,
        ID_OPEN_SERVER = 10002,
        ID_SYNC_ENABLED = 10003,
        ID_RECENT_ACTIVITY = 10004,
        ID_SETTINGS = 10005,
        ID_ABOUT = 10006,
        ID_EXIT = 10007,
        ID_DATA_SUMMARY = 10008,
        ID_RUN_AT_STARTUP = 10009,
        ID_CHECK_VERSION = 10010,
        ID_FORCE_SYNC = 10011,
        ID_RESET = 10012,
        ID_CHANGE_LOCATION = 10013,
        ID_STATUS_SUMMARY = 10014,
        ID_HELD_DELETIONS = 10015,
        ID_CHOOSE_FOLDERS = 10016
    };

    static const int BALLOON_TIMEOUT_MS = 10000;

    struct Balloon
    {
        std::string title;
        std::string text;
        int timeoutMs;
    };

    MyTaskBarIcon();
    ~MyTaskBarIcon() override;

    /// Sets the icon with a tooltip; the tooltip is kept for tooltip().
    void setTooltip(const std::string& tooltip);
    const std::string& tooltip() const { return _tooltip; }

    /// One timer tick: at most one notification as a balloon, then the status
    /// as the tooltip. Nothing without a runner.
    void onTimer();
    /// Shows a balloon (information icon) and records it.
    void showBalloon(const std::string& title, const std::string& text, int timeoutMs);
    /// Every balloon shown so far, oldest first.
    const std::vector<Balloon>& balloons() const { return _balloons; }

    /// The menu as it is right now; the caller owns it.
    wxMenu* buildMenu();
    /// A status text cut to 25 characters (not bytes) plus "..." when longer.
    static std::string statusSummary(const std::string& status);

    /// Replaces where the status comes from (tests).
    void setStatusSource(std::shared_ptr<StatusSource> source);

    // Menu commands, also reachable through menu events.
    void openSyncFolder();
    void openServerPage();
    void forceSync();
    void openRecentActivity();
    void switchSync();
    void switchRunAtStartup();
    void checkForNewVersion();
    void showSettings();
    void changeLocation();
    /// How many deletions are held and where; the user lets them go on, has the
    /// files restored, or decides later.
    void showHeldDeletions();
    /// The folders synced to this computer: unchecked ones are kept off it.
    void chooseFolders();
    void resetSyncData();
    void showAbout();
    void exitApplication();

protected:
    wxMenu* CreatePopupMenu() override;

private:
    void onMenu(wxCommandEvent& event);
    void onUpdateUI(wxUpdateUIEvent& event);
    void onLeftDoubleClick(wxTaskBarIconEvent& event);

    std::shared_ptr<StatusSource> _source;
    std::string _tooltip;
    std::vector<Balloon> _balloons;
    std::unique_ptr<wxNotificationMessage> _lastNotification;
};

} // namespace Nobrel::Sync
