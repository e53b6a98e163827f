// Held deletions: a mass of deletions, found here or coming from the server,
// waits for the user's word before anything is deleted anywhere.
#include "engine/HeldDeletions.h"

#include "engine/DeltaStep.h"
#include "engine/DownloadStep.h"
#include "engine/RemoteChangeApplier.h"
#include "engine/SyncContext.h"

#include "engine/RemotePathGuard.h"
#include "engine/SyncLog.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "local/SyncFolderMark.h"
#include "platform/FileSystem.h"
#include "support/DataSyncStore.h"
#include "support/Util.h"

#include <algorithm>

namespace Nobrel::Sync {

namespace {

bool exists(Platform::FileSystem& fileSystem, const std::string& path)
{
    Platform::EntryInfo info;
    return fileSystem.entryInfo(path, info);
}

} // namespace

bool HeldDeletions::holdIncoming(SyncContext& context, std::vector<DataSync::DataSyncRecordPtr>& records,
                                 const std::map<Poco::UUID, DataSync::DataSyncRecordPtr>& loaded,
                                 std::int64_t syncedFiles)
{
    std::vector<HeldDeletion> held;
    if (!context.db || !context.db->getHeldDeletions(held))
        return false;
    const bool batchAwaitsAnswer = std::any_of(held.begin(), held.end(), [](const HeldDeletion& h) {
        return h.direction == HeldDeletion::FromServer && h.decision == HeldDeletion::Pending;
    });

    // Only what is here to lose counts: a deletion of what is gone already is nothing.
    std::vector<std::shared_ptr<FSSyncRecord>> candidates;
    std::int64_t files = 0;
    for (const auto& base : records)
    {
        const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
        if (!record || !record->isDeleted())
            continue;
        const std::string& fullPath = record->getFullPath();
        // An unsafe path is refused by the apply step; it is not held.
        if (!RemotePathGuard::isSafeRelativePath(fullPath) ||
            !RemotePathGuard::noLinkBelow(context.fs, context.syncFolder, fullPath))
            continue;
        Platform::EntryInfo info;
        if (!context.fs.entryInfo(SyncContext::localPathOf(context.syncFolder, fullPath), info))
            continue;
        candidates.push_back(record);
        files += info.kind == Platform::EntryKind::File ? 1 : 0;
    }
    if (candidates.empty() || !(batchAwaitsAnswer || context.deletionGuard.holds(files, syncedFiles)))
        return true;

    std::vector<HeldDeletion> rows;
    for (const auto& record : candidates)
    {
        // What the file was when last synced: only that is deleted, should the user confirm.
        const auto before = loaded.find(record->getId());
        const std::shared_ptr<FSSyncRecord> synced =
            before == loaded.end() ? nullptr : asFSSyncRecord(before->second);
        HeldDeletion row;
        row.id = record->getId();
        row.fullPath = record->getFullPath();
        row.type = synced ? synced->getType() : record->getType();
        row.direction = HeldDeletion::FromServer;
        row.size = synced ? synced->getSize() : -1;
        row.modified = synced ? synced->getModified() : 0;
        row.friendly = record->getFriendly();
        rows.push_back(row);
    }
    if (!context.db->holdDeletions(rows))
        return false;
    std::vector<DataSync::DataSyncRecordPtr> rest;
    for (const auto& base : records)
    {
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const auto& held) { return held->getId() == base->getId(); }))
            rest.push_back(base);
    }
    records.swap(rest);

    syncLog().warning("FS Held back " + std::to_string(candidates.size()) + " deletions from the server (" +
                      std::to_string(files) + " of " + std::to_string(syncedFiles) + " synced files)");
    if (!batchAwaitsAnswer)
    {
        const std::string from = Util::printable(candidates.front()->getFriendly());
        context.report.post(
            std::to_string(files) + " files were deleted on another computer (" + from +
            "). To be safe, they are kept on this computer until you decide: choose Held Deletions in the menu "
            "(or run nobrelsync-cli deletions).");
    }
    return true;
}

HeldDeletions::Settled HeldDeletions::settleDecisions(SyncContext& context)
{
    Settled settled;
    if (!context.db || context.db->countHeldDeletions() <= 0)
        return settled;
    std::vector<HeldDeletion> held;
    if (!context.db->getHeldDeletions(held))
        return settled;

    std::vector<HeldDeletion> toTrash;
    std::vector<Poco::UUID> release;
    for (const HeldDeletion& row : held)
    {
        if (row.decision == HeldDeletion::Pending)
            continue;
        if (row.direction == HeldDeletion::ToServer)
        {
            // Confirmed: the next scan records the deletions. Restored: the next cycle downloads.
            if (row.decision == HeldDeletion::Confirm)
                settled.rescan = true;
            else
                settled.restore = true;
            continue;
        }
        if (row.decision == HeldDeletion::Confirm)
            toTrash.push_back(row);
        // Restored: forgotten here, so that the next scan sends the files back.
        release.push_back(row.id);
        settled.rescan = true;
    }
    if (!toTrash.empty())
    {
        // Nothing is deleted from a folder that is not the prepared one; the
        // decision waits for it.
        if (SyncFolderMark::check(context.fs, context.syncFolder, context.folderId) != SyncFolderMark::State::Ready)
            return settled;
        // Content before its folder.
        std::sort(toTrash.begin(), toTrash.end(),
                  [](const HeldDeletion& a, const HeldDeletion& b) { return a.fullPath > b.fullPath; });
        static const std::vector<DataSync::DataSyncRecordPtr> nothingToSend;
        RemoteChangeApplier applier(context, nothingToSend);
        context.activities.beginBatch();
        int removed = 0;
        for (const HeldDeletion& row : toTrash)
        {
            if (!RemotePathGuard::isSafeRelativePath(row.fullPath) ||
                !RemotePathGuard::noLinkBelow(context.fs, context.syncFolder, row.fullPath))
                continue;
            const std::string localPath = SyncContext::localPathOf(context.syncFolder, row.fullPath);
            Platform::EntryInfo info;
            if (!context.fs.entryInfo(localPath, info))
                continue;
            // Only the file as it was synced goes: one changed since is a local
            // edit, which the next scan sends as such.
            const bool asSynced =
                info.kind == Platform::EntryKind::File
                    ? info.size == row.size && timesMatch(row.modified, toRecordTime(info.modifiedMicros))
                    : info.kind == Platform::EntryKind::Folder && applier.canDeleteFolder(localPath);
            if (!asSynced)
            {
                syncLog().trace("FS Keep changed file: " + row.fullPath);
                continue;
            }
            if (applier.trashLocalItem(row.fullPath, localPath, row.friendly))
                ++removed;
        }
        context.activities.flush();
        if (removed > 0)
            context.report.post(std::to_string(removed) + " removed ");
    }
    context.db->releaseHeldDeletions(release);
    return settled;
}

void HeldDeletions::restore(SyncContext& context, const Delta& delta)
{
    context.restorePending = false;
    std::vector<HeldDeletion> held;
    if (!context.db || !context.db->getHeldDeletions(held) || !delta.records.empty())
        return;
    if (SyncFolderMark::check(context.fs, context.syncFolder, context.folderId) != SyncFolderMark::State::Ready)
        return;
    DataSync::DataSyncStore store;
    if (!context.db->loadDataStore(context.clientId, store))
        return;

    std::vector<DataSync::DataSyncRecordPtr> wanted;
    std::vector<Poco::UUID> release;
    for (const HeldDeletion& row : held)
    {
        if (row.direction != HeldDeletion::ToServer || row.decision != HeldDeletion::Restore)
            continue;
        const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(store.getRecord(row.id));
        // Deleted on the server meanwhile, or back already: nothing to fetch.
        if (!record || record->isDeleted() ||
            (RemotePathGuard::isSafeRelativePath(record->getFullPath()) &&
             exists(context.fs, SyncContext::localPathOf(context.syncFolder, record->getFullPath()))))
        {
            release.push_back(row.id);
            continue;
        }
        wanted.push_back(record);
    }
    context.db->releaseHeldDeletions(release);
    if (wanted.empty())
        return;

    // The same road as the server's changes: fetched into the cache, then
    // put in place where nothing stands.
    context.report.putSyncStatus("Restoring Files...");
    RemoteChangeApplier applier(context, delta.sendList);
    int restored = 0;
    const Downloads downloads = DownloadStep(context, delta.downloadBasePath).run(wanted);
    if (downloads.ok)
    {
        std::sort(wanted.begin(), wanted.end(),
                  [](const DataSync::DataSyncRecordPtr& a, const DataSync::DataSyncRecordPtr& b) {
                      return asFSSyncRecord(a)->getFullPath() < asFSSyncRecord(b)->getFullPath();
                  });
        std::vector<Poco::UUID> done;
        for (const auto& base : wanted)
        {
            if (context.stopRequested())
                break;
            const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
            // What could not be fetched or put in place is asked for again later.
            if (downloads.failed.count(record->getId()) > 0 || !applier.applyRemoteChange(record))
                continue;
            if (exists(context.fs, SyncContext::localPathOf(context.syncFolder, record->getFullPath())))
            {
                done.push_back(record->getId());
                restored += record->getType() == 1 ? 1 : 0;
            }
        }
        applier.syncInstalledFolders(false);
        context.db->releaseHeldDeletions(done);
    }
    // What could not be fetched is asked for again (the held rows stay).
    if (restored > 0)
        context.report.post(std::to_string(restored) + " files restored from the server");
}

} // namespace Nobrel::Sync
