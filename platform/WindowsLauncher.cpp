#include "platform/WindowsLauncher.h"

namespace Nobrel::Platform {

bool WindowsLauncher::launch(const std::string& urlOrPath) const
{
    return false;
}

} // namespace Nobrel::Platform
