#include "platform/TerminationSignal.h"

#include <windows.h>

namespace Nobrel::Platform {

namespace {

// Manual-reset: once asked to stop, every later wait says so too.
HANDLE stopEvent()
{
    static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI onConsoleEvent(DWORD type)
{
    switch (type)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        ::SetEvent(stopEvent());
        // The system ends the process when a close handler returns: give the
        // main loop a moment to stop the worker and close the database.
        if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
            ::Sleep(4000);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void TerminationSignal::block()
{
    stopEvent();
    // A process started in a new process group (or by a parent that ignored
    // Ctrl-C) inherits the "ignore Ctrl-C" flag, and the handler would never
    // hear of it: clear the flag first.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool TerminationSignal::wait(int timeoutMs)
{
    return ::WaitForSingleObject(stopEvent(), timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) ==
           WAIT_OBJECT_0;
}

} // namespace Nobrel::Platform
