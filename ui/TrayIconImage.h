#pragma once

#include <wx/icon.h>

namespace Nobrel::Sync {

/// The application icon ("sample"): the tray icon in every state, the windows'
/// icon and the installed launcher icon (nobrelsync.xpm).
wxIcon sampleIcon();

} // namespace Nobrel::Sync
