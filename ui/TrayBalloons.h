#pragma once

class wxTaskBarIcon;

namespace Nobrel::Sync {

/// Makes the toolkit's notifications appear as balloons of the program's own
/// tray icon where the system has such balloons (Windows); elsewhere they are
/// the desktop's notifications and nothing changes. Call once, with an icon that
/// outlives every notification.
void attachBalloonsTo(wxTaskBarIcon& icon);

} // namespace Nobrel::Sync
