#pragma once

#include <string>

namespace Nobrel::Sync {

/// Which entries of the sync folder stay local, by name alone: what the scan
/// never sends, and which of those may go with a folder the server deleted.
/// One list serves both, so a name the scan leaves out is never taken for the
/// user's work nor the other way round. Pure functions; any thread.
class IgnoreRules
{
public:
    /// True when the scan ignores an entry of this name wherever it lies:
    /// temporary and system files, conflict copies, the folder's mark, and
    /// names other computers could not hold.
    static bool isIgnoredName(const std::string& name);
    /// Left out on purpose (temporary files, conflict copies, dot files), as
    /// opposed to a name the user must change.
    static bool isIgnoredOnPurpose(const std::string& name);
    /// A file that holds nothing of the user's and can be made again, so it does
    /// not keep a deleted folder in place. Conflict copies and dot files are
    /// never uploaded: here they are the only copy, so they are never disposable.
    static bool isDisposable(const std::string& name);
    /// A download being put in place is written under such a name and renamed;
    /// one found by a scan was left by a crash.
    static bool isUnfinishedInstall(const std::string& name);
};

} // namespace Nobrel::Sync
