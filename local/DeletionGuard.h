#pragma once

#include <cstdint>

namespace Nobrel::Sync {

/// When a batch of deletions is an accident rather than an intent: held for the
/// user instead of being carried out. A batch is held when it takes at least
/// holdCount files and at least holdPercent of the synced files. 50 files keeps
/// the everyday clean-up of a folder out of the way; a quarter of everything is
/// what an emptied mount point, a wrong folder or a slip of a recursive delete
/// look like, while one large folder of a big tree going on purpose is not held.
/// holdCount 0 switches the guard off.
struct DeletionGuard
{
    static constexpr int DEFAULT_COUNT = 50;
    static constexpr int DEFAULT_PERCENT = 25;

    int holdCount = DEFAULT_COUNT;
    int holdPercent = DEFAULT_PERCENT;

    bool holds(std::int64_t files, std::int64_t syncedFiles) const
    {
        if (holdCount <= 0 || files <= 0)
            return false;
        return files >= holdCount && files * 100 >= static_cast<std::int64_t>(holdPercent) * syncedFiles;
    }
};

} // namespace Nobrel::Sync
