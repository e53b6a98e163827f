#include "platform/WindowsProcess.h"

#include <windows.h>

namespace Nobrel::Platform {

bool WindowsProcess::setCurrentThreadLowestPriority() const
{
    HANDLE thread = ::GetCurrentThread();
    if (!::SetThreadPriority(thread, THREAD_PRIORITY_LOWEST))
        return false;
    // Background mode lowers the thread's I/O and memory priority as well, what
    // SCHED_IDLE does on Linux. Not every system grants it, and a thread already
    // in it is refused: the CPU priority set above is what the call promises.
    ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_BEGIN);
    return true;
}

void WindowsProcess::settleLocalTimeZone() const
{
}

} // namespace Nobrel::Platform
