#pragma once

#include <string>

namespace Nobrel::Platform {

/// The Recycle Bin: the shell's delete with undo allowed, without any dialog. An
/// item the bin cannot take (a drive without one, a name too long for it) is
/// refused, never deleted for good instead.
///
/// Stateless; safe for concurrent use (each call initialises COM for itself).
class WindowsTrash
{
public:
    bool moveToTrash(const std::string& path, std::string& error) const;
};

} // namespace Nobrel::Platform
