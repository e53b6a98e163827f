/*
 * Builds child paths from the virtual separator(), so each implementation gets its own style.
 */
#include "platform/FileSystem.h"

namespace Nobrel::Platform {

FileSystem::~FileSystem() = default;

std::string FileSystem::join(const std::string& folder, const std::string& name) const
{
    if (name.empty())
        return folder;
    const char sep = separator();
    // A root already ends in the separator: "/" and "a" give "/a".
    if (!folder.empty() && folder.back() == sep)
        return folder + name;
    return folder + sep + name;
}

} // namespace Nobrel::Platform
