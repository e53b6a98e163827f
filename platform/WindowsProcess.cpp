#include "platform/WindowsProcess.h"

namespace Nobrel::Platform {

bool WindowsProcess::setCurrentThreadLowestPriority() const
{
    return false;
}

void WindowsProcess::settleLocalTimeZone() const
{
}

} // namespace Nobrel::Platform
