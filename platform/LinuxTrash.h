#pragma once

#include <string>

namespace Nobrel::Platform {

class LinuxLocations;

/// The freedesktop.org trash: $XDG_DATA_HOME/Trash for items on the home
/// trash's file system, the mount's .Trash/$UID or .Trash-$UID otherwise. The
/// info file is written completely before the item moves, and the move never
/// replaces anything.
///
/// Safe for concurrent use (with other programs trashing too: the info file,
/// created exclusively, reserves each name). False with error set when the trash
/// cannot take the item: it then stays where it was, it is never removed instead.
class LinuxTrash
{
public:
    explicit LinuxTrash(const LinuxLocations& locations);

    bool moveToTrash(const std::string& path, std::string& error) const;

private:
    const LinuxLocations& _locations;
};

} // namespace Nobrel::Platform
