#pragma once

#include "support/DataSyncRecord.h"

#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Sync {

class FSSyncRecord;
class SyncProblems;
struct SyncContext;

/// What the server's delta brought: its records split into those that may be
/// applied and those refused for their paths, the local changes the server
/// does not have yet, and the statuses and base path the next steps need.
struct Delta
{
    /// The server answered with a delta (possibly an empty one).
    bool received = false;
    /// It brought something to do: records to apply (or refused ones whose
    /// status must be saved) or local changes to send.
    bool hasWork = false;
    /// Records that passed RemotePathGuard::isSafeRecord, to download and apply.
    std::vector<DataSync::DataSyncRecordPtr> records;
    /// Records refused for their paths: never fetched, applied or stored.
    std::vector<std::shared_ptr<FSSyncRecord>> refused;
    /// The local changes the server's status set does not cover.
    std::vector<DataSync::DataSyncRecordPtr> sendList;
    std::string localStatus;
    std::string remoteStatus;
    std::string remotePeer;
    /// Where the server's committed files are fetched from.
    std::string downloadBasePath;
};

/// Asks the server for what changed since the local store's status set.
///
/// Threading: the cycle's thread only.
class DeltaStep
{
public:
    DeltaStep(SyncContext& context, SyncProblems& problems) : _context(context), _problems(problems) {}

    /// The delta; not received when the server refused or could not be asked.
    Delta run();
    /// Splits records from the server by RemotePathGuard::isSafeRecord. Each
    /// refused one is logged and listed as an "Error" entry here, once; it is
    /// never fetched, applied or stored. Records of paths the user keeps local
    /// are passed over the same way, without an entry.
    void splitRemoteRecords(const std::vector<std::shared_ptr<FSSyncRecord>>& records,
                            std::vector<DataSync::DataSyncRecordPtr>& accepted,
                            std::vector<std::shared_ptr<FSSyncRecord>>& refused);

private:
    SyncContext& _context;
    SyncProblems& _problems;
};

} // namespace Nobrel::Sync
