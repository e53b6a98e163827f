// Server changes set aside in an earlier cycle, tried again.
#include "engine/ReceiveRetry.h"

#include "engine/DeltaStep.h"
#include "engine/DownloadStep.h"
#include "engine/RemoteChangeApplier.h"
#include "engine/RemotePathGuard.h"
#include "engine/SyncContext.h"
#include "engine/SyncLog.h"
#include "engine/SyncProblems.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "local/SyncFolderMark.h"
#include "support/DataSyncStore.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace Nobrel::Sync {

// Sorts the due rows three ways by comparing the store's present record with the one noted when
// the change was set aside: apply it, keep it as a conflict copy, or drop it. The first two groups
// are downloaded together and then go through the same applier as fresh changes. Successes clear
// their row, failures are gathered and noted at the end.
void retryReceiveProblems(SyncContext& context, SyncProblems& problemState, const Delta& delta)
{
    std::vector<SyncProblem> problems;
    if (!context.db || !context.db->getProblems(problems, SyncProblem::Receive) || problems.empty())
        return;
    // Returning here leaves the rows untouched, so they are looked at again in a later cycle.
    if (SyncFolderMark::check(context.fs, context.syncFolder, context.folderId) != SyncFolderMark::State::Ready ||
        !delta.records.empty())
        return;
    const std::int64_t time = static_cast<std::int64_t>(std::time(nullptr));
    DataSync::DataSyncStore store;
    if (!context.db->loadDataStore(context.clientId, store))
        return;

    std::vector<DataSync::DataSyncRecordPtr> toApply;
    std::vector<std::shared_ptr<FSSyncRecord>> toKeepBeside;
    std::map<Poco::UUID, SyncProblem> byId;
    for (const SyncProblem& problem : problems)
    {
        // A row whose time is exactly now is due.
        if (problem.nextRetry > time)
            continue;
        const std::shared_ptr<FSSyncRecord> incoming = SyncProblems::decodeRecord(problem.payload);
        // Only records accepted from a delta are set aside; anything else in
        // the table is not one of them.
        if (!incoming || incoming->getId() != problem.id || !RemotePathGuard::isSafeRecord(*incoming))
        {
            context.db->clearProblem(problem.id, SyncProblem::Receive);
            continue;
        }
        // The whole row is kept, because a failure further down writes it back with only the
        // reason changed.
        byId[problem.id] = problem;
        const DataSync::DataSyncRecordPtr current = store.getRecord(problem.id);
        // Equal stamps mean that nothing has replaced the record since the change was set aside,
        // so it can still be applied as it came.
        if (SyncProblems::stampOf(current) == problem.previousStamp)
        {
            toApply.push_back(incoming);
            continue;
        }
        // Changed since: a newer version from the server supersedes it; a local
        // edit made meanwhile keeps it as a conflict copy beside itself.
        if (current && current->getUpdatedPeer() == context.clientId && incoming->getType() == 1 &&
            !incoming->isDeleted())
            toKeepBeside.push_back(incoming);
        else
            context.db->clearProblem(problem.id, SyncProblem::Receive);
    }
    if (toApply.empty() && toKeepBeside.empty())
        return;

    context.report.putSyncStatus("Completing to Local...");
    // Folders before what they hold.
    std::sort(toApply.begin(), toApply.end(), [](const auto& a, const auto& b) {
        return asFSSyncRecord(a)->getFullPath() < asFSSyncRecord(b)->getFullPath();
    });
    // Copied after the sort; the conflict copies need their content in the cache just as the
    // installs do.
    std::vector<DataSync::DataSyncRecordPtr> toFetch = toApply;
    toFetch.insert(toFetch.end(), toKeepBeside.begin(), toKeepBeside.end());
    RemoteChangeApplier applier(context, delta.sendList);
    const Downloads downloads = DownloadStep(context, delta.downloadBasePath).run(toFetch);
    // Nothing is noted as failed here: the due rows keep their retry time and are due again in the
    // next cycle.
    if (!downloads.ok)
        return;

    std::vector<SyncProblem> again;
    auto retryLater = [&](const std::shared_ptr<FSSyncRecord>& record, const std::string& reason) {
        SyncProblem problem = byId[record->getId()];
        problem.reason = reason;
        again.push_back(problem);
    };
    // A download that failed again waits for the next try.
    auto notFetched = [&](const std::shared_ptr<FSSyncRecord>& record) {
        const auto failed = downloads.failed.find(record->getId());
        if (failed == downloads.failed.end())
            return false;
        retryLater(record, failed->second);
        return true;
    };
    for (const auto& base : toApply)
    {
        const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
        // Records not reached keep their rows as they are. What was done before the stop is still
        // saved below.
        if (context.stopRequested())
            break;
        if (notFetched(record))
            continue;
        // True means the record is settled, not that the disk changed: a file kept as a conflict
        // copy, or a deletion that spared an edited file, counts too. False leaves it waiting,
        // with the reason in problem().
        if (!applier.applyRemoteChange(record))
        {
            retryLater(record, applier.problem());
            continue;
        }
        // The clone takes the cleared conflict flag, so the record in the list stays as it was.
        // The store holds it in memory until saveDataStore below.
        auto copy = record->clone();
        copy->isConflict(false);
        store.putRemoteRecord(copy);
        context.db->clearProblem(record->getId(), SyncProblem::Receive);
    }
    for (const auto& record : toKeepBeside)
    {
        if (context.stopRequested())
            break;
        if (notFetched(record))
            continue;
        // The store is not updated here, unlike in the loop above: the local edit remains the
        // current version of the file, and the server's version only lies beside it.
        if (applier.createConflictFile(record, SyncContext::localPathOf(context.syncFolder, record->getFullPath())))
            context.db->clearProblem(record->getId(), SyncProblem::Receive);
        else
            retryLater(record, "the conflict copy could not be made; will retry");
    }
    // The folders are synced before the store is saved, so that the records do not run ahead of
    // the files they describe. False keeps failures out of the log.
    applier.syncInstalledFolders(false);
    int count = 0;
    if (!context.db->saveDataStore(store, count))
        syncLog().error("FS The retried changes could not be saved; they are applied again next time");
    problemState.note(again);
    // What went through no longer holds back local changes of it.
    problemState.loadWaitingReceive();
    const ApplyCounts& counts = applier.counts();
    // With 3 changes and 1 conflict the message reads "3 changed 1 conflicts ". Removals alone
    // post nothing.
    if (counts.changed > 0 || counts.conflicts > 0)
    {
        std::string message;
        if (counts.changed > 0)
            message += std::to_string(counts.changed) + " changed ";
        if (counts.conflicts > 0)
            message += std::to_string(counts.conflicts) + " conflicts ";
        context.report.post(message);
    }
}

} // namespace Nobrel::Sync
