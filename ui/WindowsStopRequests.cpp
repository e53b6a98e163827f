#include "ui/StopRequests.h"

#include <wx/app.h>
#include <wx/event.h>

namespace Nobrel::Sync {

void watchStopRequests(wxApp& app, void (*onStop)())
{
    // The session ends (log-off, shutdown): stop like "E&xit", so the worker
    // stops and the database closes before the system ends the process.
    app.Bind(wxEVT_END_SESSION, [onStop](wxCloseEvent&) { onStop(); });
}

} // namespace Nobrel::Sync
