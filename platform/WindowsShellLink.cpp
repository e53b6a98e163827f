#include "platform/WindowsShellLink.h"

namespace Nobrel::Platform {

bool WindowsShellLink::createFolderLink(const std::string& target, const std::string& linkPath,
                                        const std::string& description) const
{
    return false;
}

} // namespace Nobrel::Platform
