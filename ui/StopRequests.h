#pragma once

class wxApp;

namespace Nobrel::Sync {

/// Turns the system's requests to end the program (a termination signal, Ctrl-C,
/// the end of the user's session) into onStop, run on the GUI thread from the
/// event loop, never from a signal handler. Call once, from OnInit.
void watchStopRequests(wxApp& app, void (*onStop)());

} // namespace Nobrel::Sync
