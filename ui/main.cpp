#include "platform/Platform.h"
#include "ui/MyApp.h"

namespace {

// Before main, so before any thread (GTK starts its own in initialisation).
const bool timeZoneSettled = (Nobrel::Platform::Platform::instance().settleLocalTimeZone(), true);

} // namespace

wxIMPLEMENT_APP(Nobrel::Sync::MyApp);
