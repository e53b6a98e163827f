#pragma once

#include "engine/RemoteChangeApplier.h"
#include "support/DataSyncRecord.h"

#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Sync {

class FSSyncRecord;
class SyncProblems;
struct Delta;
struct Downloads;
struct SyncContext;

/// What the apply step did.
struct ApplyResult
{
    /// The step went through: the store was saved (also when the delta could
    /// not be merged, or an error ended the step, as the cycle always took it).
    bool ok = false;
    /// Nothing of the delta waits any more: every record was dealt with
    /// (applied, held, refused or set aside) and the store saved. (A record
    /// the merge dropped, as one the store already holds, waits for nothing.)
    bool settled = false;
    ApplyCounts counts;
    /// A server change set aside, with the local record it would have replaced.
    struct Aside
    {
        std::shared_ptr<FSSyncRecord> incoming;
        DataSync::DataSyncRecordPtr previous;
        std::string reason;
    };
    std::vector<Aside> aside;
};

/// Applies a delta: merges the server's records into the local store, holds a
/// mass of deletions for the user, puts the downloaded files and the folders
/// in place and carries out deletions, then saves the store (without what was
/// refused or set aside, which is recorded as a problem).
///
/// Threading: the cycle's thread only.
class ApplyStep
{
public:
    ApplyStep(SyncContext& context, SyncProblems& problems, const Delta& delta, const Downloads& downloads)
        : _context(context), _problems(problems), _delta(delta), _downloads(downloads)
    {
    }

    ApplyResult run();

private:
    SyncContext& _context;
    SyncProblems& _problems;
    const Delta& _delta;
    const Downloads& _downloads;
};

} // namespace Nobrel::Sync
