/*
 * Sends the local store's status set to the server and sorts the answer into records to apply,
 * records refused and local changes to send. The request and its checks run inside guardStep,
 * whose result becomes hasWork, while received is set separately near the end, so an empty delta
 * and a failed request can be told apart. Along the way the shared context is updated: the login
 * state, the interval until the next cycle and whether a delta came.
 */
#include "engine/DeltaStep.h"

#include "engine/RemotePathGuard.h"
#include "engine/SyncContext.h"
#include "engine/SyncLog.h"
#include "engine/SyncProblems.h"
#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "support/DataSyncManager.h"
#include "support/DataSyncStore.h"
#include "support/Timing.h"
#include "support/Util.h"

namespace Nobrel::Sync {

namespace {

const char* const GET_DELTA = "Nobrel::Sync::FSWorker::doGetSyncDelta";

} // namespace

Delta DeltaStep::run()
{
    syncLog().trace(GET_DELTA);
    Delta delta;
    delta.hasWork = guardStep(
        GET_DELTA, kDeltaErrors,
        [&] {
            // Read once, so both interval choices below come from the same settings.
            const Timing timing = Timing::current();
            if (!_context.server)
                return false;
            // The status set sent to the server is taken from this store, so a failed load ends
            // the step before anything is asked.
            DataSync::DataSyncStore store;
            if (!_context.db->loadDataStore(_context.clientId, store))
                return false;
            DeltaResult answer = _context.server->delta(store.getSyncStatusSet().toString());
            // Looked at before the status, so a lost login is noted even when the answer is
            // refused or failed.
            if (answer.loginGone)
                _context.authenticated = false;
            // Only a refusal switches to the failed interval here; another unsuccessful answer
            // leaves the interval as it was.
            if (answer.status == CallStatus::Refused)
            {
                syncLog().trace("Failed to get Delta.. proceeding..");
                _context.fixedInterval = timing.failedIntervalSec;
                return false;
            }
            if (!answer.ok())
                return false;
            _context.fixedInterval = timing.fixedIntervalSec;
            // These are filled before the version check, so after a mismatch they hold values
            // although received stays false; test received before using them.
            delta.localStatus = answer.localStatus;
            delta.remoteStatus = answer.remoteStatus;
            delta.remotePeer = answer.remotePeer;
            delta.downloadBasePath = answer.downloadBasePath;
            if (answer.protocolVersion != kSyncProtocolVersion)
            {
                syncLog().error("Server Protocol version mismatch!");
                _context.report.post("Error: Incompatible Version");
                _context.fixedInterval = timing.failedIntervalSec;
                return false;
            }
            DataSync::DataSyncStatusSet remoteSet(delta.remoteStatus);
            DataSync::DataSyncStatusSet localSet(delta.localStatus);
            splitRemoteRecords(answer.records, delta.records, delta.refused);
            syncLog().trace("FS Need to Download : " + std::to_string(delta.records.size()));
            delta.sendList = DataSync::DataSyncManager::getDeltaRecordSet(store, remoteSet);
            syncLog().trace("FS Need to Update : " + std::to_string(delta.sendList.size()));
            _problems.clearSettledSend(delta.sendList);

            _context.deltaReceived = true;
            delta.received = true;
            // A delta of refused records alone still ends in a saved status:
            // they are not asked for (and refused) again.
            return !delta.records.empty() || !delta.refused.empty() || !delta.sendList.empty();
        },
        [&] {
            _context.authenticated = false;
            return false;
        });
    return delta;
}

void DeltaStep::splitRemoteRecords(const std::vector<std::shared_ptr<FSSyncRecord>>& records,
                                   std::vector<DataSync::DataSyncRecordPtr>& accepted,
                                   std::vector<std::shared_ptr<FSSyncRecord>>& refused)
{
    // Earlier contents of both lists are dropped. Null records go to neither: of five records with
    // one null, one excluded and one unsafe, two are accepted and two refused.
    accepted.clear();
    refused.clear();
    for (const auto& record : records)
    {
        if (!record)
            continue;
        // Tested before the path's safety, so a record that is both excluded and unsafe is refused
        // without an error entry.
        if (_context.exclusions.isExcluded(record->getFullPath(), record->getType() == 0))
        {
            syncLog().trace("FS Kept local, not received: " + Util::printable(record->getFullPath()));
            refused.push_back(record);
            continue;
        }
        if (RemotePathGuard::isSafeRecord(*record))
        {
            accepted.push_back(record);
            continue;
        }
        refused.push_back(record);
        const std::string shown = Util::printable(record->getFullPath());
        syncLog().error("FS Sync Rejected. Unsafe path or name: " + shown);
        FSActivity entry(2, FSActivity::TYPE_ERROR, shown, shown, Util::printable(record->getFriendly()));
        _context.activities.record(entry);
    }
}

} // namespace Nobrel::Sync
