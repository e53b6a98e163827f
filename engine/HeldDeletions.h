#pragma once

#include "support/DataSyncRecord.h"

#include <Poco/UUID.h>

#include <cstdint>
#include <map>
#include <vector>

namespace Nobrel::Sync {

struct Delta;
struct SyncContext;

/// Held deletions: a mass of deletions, found here or coming from the server,
/// waits for the user's word before anything is deleted anywhere.
///
/// Threading: the worker thread only.
namespace HeldDeletions {

/// Deletions from the server that would remove a mass of local files are
/// held: taken out of records (the apply list) and recorded for the user.
/// loaded: the local store's records as loaded (before the delta). False when
/// they could not be recorded (then nothing may be applied).
bool holdIncoming(SyncContext& context, std::vector<DataSync::DataSyncRecordPtr>& records,
                  const std::map<Poco::UUID, DataSync::DataSyncRecordPtr>& loaded, std::int64_t syncedFiles);

/// What settling the user's decisions asks of the worker.
struct Settled
{
    /// A scan is to record deletions, or to send back what was restored.
    bool rescan = false;
    /// Deletions found here are to be restored from the server by a cycle.
    bool restore = false;
};

/// Carries out what the user decided about held deletions: deletions from
/// the server go to the trash here, or are sent back; deletions found here
/// are sent (by the next scan). Restores from the server wait for a cycle.
Settled settleDecisions(SyncContext& context);

/// Within a cycle, once the records of its delta are all applied (none left):
/// downloads what the user asked back of the held deletions.
void restore(SyncContext& context, const Delta& delta);

} // namespace HeldDeletions

} // namespace Nobrel::Sync
