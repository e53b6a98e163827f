#include "ui/StopRequests.h"

#include <wx/app.h>

#include <csignal>

namespace Nobrel::Sync {

namespace {

void (*stopAction)() = nullptr;

// The toolkit calls this from its event loop, not from the signal itself.
void onSignal(int)
{
    if (stopAction)
        stopAction();
}

} // namespace

void watchStopRequests(wxApp& app, void (*onStop)())
{
    stopAction = onStop;
    app.SetSignalHandler(SIGTERM, onSignal);
    app.SetSignalHandler(SIGINT, onSignal);
}

} // namespace Nobrel::Sync
