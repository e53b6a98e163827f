#include "ui/TrayBalloons.h"

#include <wx/notifmsg.h>
#include <wx/taskbar.h>

namespace Nobrel::Sync {

void attachBalloonsTo(wxTaskBarIcon& icon)
{
    // Without this each notification makes a tray icon of its own for its balloon.
    wxNotificationMessage::UseTaskBarIcon(&icon);
}

} // namespace Nobrel::Sync
