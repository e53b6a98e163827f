// The apply step: the delta merged into the local store and put on disk.
#include "engine/ApplyStep.h"

#include "engine/DeltaStep.h"
#include "engine/DownloadStep.h"
#include "engine/HeldDeletions.h"
#include "engine/SyncContext.h"
#include "engine/SyncProblems.h"
#include "engine/SyncLog.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "local/SyncFolderMark.h"
#include "net/StepGuard.h"
#include "platform/FileSystem.h"
#include "support/DataSyncManager.h"
#include "support/DataSyncStore.h"

#include <algorithm>
#include <map>

namespace Nobrel::Sync {

namespace {

const char* const END_SYNC = "Nobrel::Sync::FSWorker::doEndSync";

} // namespace

ApplyResult ApplyStep::run()
{
    syncLog().trace(END_SYNC);
    ApplyResult result;
    // The delta's records in the order they are applied; held deletions leave it.
    std::vector<DataSync::DataSyncRecordPtr> changes = _delta.records;
    RemoteChangeApplier applier(_context, _delta.sendList);
    result.ok = guardStep(
        END_SYNC, kPlainErrors,
        [&] {
            // The folder may have gone since the loop looked (a disk unmounted
            // during the downloads): nothing is applied to what is not it.
            if (SyncFolderMark::check(_context.fs, _context.syncFolder, _context.folderId) !=
                SyncFolderMark::State::Ready)
            {
                syncLog().error("FS Sync folder not ready; nothing is applied: " + _context.syncFolder);
                return false;
            }
            // A partial store would take remote versions over unsent local edits.
            DataSync::DataSyncStore store;
            if (!_context.db->loadDataStore(_context.clientId, store))
                return false;
            std::map<Poco::UUID, DataSync::DataSyncRecordPtr> loaded;
            for (const auto& record : changes)
                loaded[record->getId()] = store.getRecord(record->getId());
            std::int64_t syncedFiles = 0;
            for (const auto& [id, base] : store.getRecords())
            {
                const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
                syncedFiles += record && !record->isDeleted() && record->getType() == 1 ? 1 : 0;
            }
            DataSync::DataSyncStatistics statistics;
            DataSync::RemoteWinsSyncStrategy strategy;
            bool applied = DataSync::DataSyncManager::applyDeltaRecordSet(
                store, DataSync::DataSyncStatusSet(_delta.localStatus),
                DataSync::DataSyncStatusSet(_delta.remoteStatus), _delta.remotePeer, strategy, changes, statistics);
            if (!applied)
            {
                syncLog().error("Failed to apply DeltaRecord Set, Potential Conflict");
            }
            else
            {
                // A mass of deletions from another computer waits for the user;
                // the store takes them (it must agree with the server), the
                // files stay, and the scan leaves them alone meanwhile.
                if (!HeldDeletions::holdIncoming(_context, changes, loaded, syncedFiles))
                {
                    syncLog().error("FS Held deletions could not be recorded; nothing is applied");
                    return false;
                }
                // Children sort after their parents, so a descending walk removes
                // the content of a folder before the folder itself.
                std::sort(changes.begin(), changes.end(),
                          [](const DataSync::DataSyncRecordPtr& a, const DataSync::DataSyncRecordPtr& b) {
                              return asFSSyncRecord(a)->getFullPath() > asFSSyncRecord(b)->getFullPath();
                          });
                applier.readyInstalls(changes);
                // What was done is listed also when the step ends early.
                struct ActivityFlush
                {
                    ActivityRecorder& activities;
                    ~ActivityFlush() { activities.flush(); }
                } flush{_context.activities};
                _context.activities.beginBatch();
                applier.makeWayForFolders(changes, loaded);
                // One record that cannot be applied (or downloaded) is set
                // aside; the rest of the list still is.
                for (const auto& base : changes)
                {
                    if (_context.stopRequested())
                        return false;
                    const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
                    const auto failed = _downloads.failed.find(record->getId());
                    if (failed != _downloads.failed.end())
                    {
                        result.aside.push_back({record, loaded[record->getId()], failed->second});
                        continue;
                    }
                    if (!applier.applyRemoteChange(record))
                    {
                        result.aside.push_back({record, loaded[record->getId()], applier.problem()});
                    }
                }
                result.counts = applier.counts();
                const ApplyCounts& counts = result.counts;
                if (counts.changed > 0 || counts.conflicts > 0 || counts.removed > 0)
                {
                    std::string message;
                    if (counts.changed > 0)
                        message += std::to_string(counts.changed) + " changed ";
                    if (counts.conflicts > 0)
                        message += std::to_string(counts.conflicts) + " conflicts ";
                    if (counts.removed > 0)
                        message += std::to_string(counts.removed) + " removed ";
                    _context.report.post(message);
                }
            }
            if (_context.stopRequested())
                return false;
            for (const auto& id : applier.refused())
                store.revertRecord(id, loaded[id]);
            // Nothing set aside is saved as applied: the local record stays as
            // it was, and the server's is kept to be applied by itself later.
            for (const ApplyResult::Aside& aside : result.aside)
                store.revertRecord(aside.incoming->getId(), aside.previous);
            // The installed files' names reach the disk before the store
            // that records them does.
            applier.syncInstalledFolders(true);
            int count = 0;
            if (!_context.db->saveDataStore(store, count))
            {
                // The files are in place but the records do not say so: the
                // next cycle receives the same changes and finds them there.
                syncLog().error(std::string(END_SYNC) + " The local database could not be saved");
                _context.cycleError = "Error: the local database could not be saved";
                return false;
            }
            _context.cycleError.clear();
            _context.statusSetText = store.getSyncStatusSet().toString();
            changes.clear();
            std::vector<SyncProblem> problems;
            for (const ApplyResult::Aside& aside : result.aside)
            {
                SyncProblem problem;
                problem.id = aside.incoming->getId();
                problem.kind = SyncProblem::Receive;
                problem.fullPath = aside.incoming->getFullPath();
                problem.reason = aside.reason;
                problem.payload = SyncProblems::encodeRecord(*aside.incoming);
                problem.previousStamp = SyncProblems::stampOf(aside.previous);
                problems.push_back(problem);
            }
            _problems.note(problems);
            return true;
        },
        [&] {
            _context.authenticated = false;
            return true;
        });
    result.settled = changes.empty();
    return result;
}

} // namespace Nobrel::Sync
