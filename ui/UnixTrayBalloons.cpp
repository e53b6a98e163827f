#include "ui/TrayBalloons.h"

namespace Nobrel::Sync {

void attachBalloonsTo(wxTaskBarIcon&)
{
    // Notifications go to the desktop's notification daemon.
}

} // namespace Nobrel::Sync
