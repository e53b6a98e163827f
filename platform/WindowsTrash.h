#pragma once

#include <string>

namespace Nobrel::Platform {

/// The Recycle Bin, through the shell's IFileOperation: a delete that recycles,
/// without any dialog. An item the bin cannot take (a drive without one, an item
/// too large for it) is refused, never deleted for good instead: the progress
/// sink cancels every delete that is not going to recycle, and the shell is
/// asked to warn before destroying anything (FOF_WANTNUKEWARNING) should it get
/// that far. The item counts as trashed only when it is gone from its place.
///
/// The shell takes paths of up to MAX_PATH characters; a longer one is refused.
///
/// Safe for concurrent use: each call runs the operation on a thread of its own
/// in a single-threaded apartment, as IFileOperation needs, whatever the
/// caller's thread has made of COM.
class WindowsTrash
{
public:
    bool moveToTrash(const std::string& path, std::string& error) const;
};

} // namespace Nobrel::Platform
