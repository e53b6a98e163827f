#include "platform/WindowsTrash.h"

namespace Nobrel::Platform {

bool WindowsTrash::moveToTrash(const std::string& path, std::string& error) const
{
    return false;
}

} // namespace Nobrel::Platform
