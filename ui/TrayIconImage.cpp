/*
 * Builds the application icon from XPM data compiled into the program.
 */
#include "ui/TrayIconImage.h"

#include "ui/nobrelsync.xpm"

namespace Nobrel::Sync {

wxIcon sampleIcon()
{
    return wxIcon(nobrelsync_xpm);
}

} // namespace Nobrel::Sync
