// What a scan found that is not an ordinary change: deletions, which may be
// held for the user, and entries the server cannot hold.
#include "local/FolderCacheActivity.h"

#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "platform/FileSystem.h"
#include "support/DataSyncStore.h"
#include "support/Util.h"

#include <Poco/Logger.h>

#include <algorithm>

namespace Nobrel::Sync {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("FolderCacheActivity");
}

} // namespace

void FolderCacheActivity::noteNameProblem(const std::string& relativePath, const std::string& reason)
{
    SyncProblem problem;
    problem.id = Util::createUUIDFromString(toForwardSlashes(relativePath));
    problem.kind = SyncProblem::Name;
    problem.fullPath = relativePath;
    problem.reason = reason;
    _nameProblems.push_back(problem);
}

int FolderCacheActivity::getNewNameProblems() const
{
    return _newNameProblems;
}

bool FolderCacheActivity::isHeldFromServer(const Poco::UUID& id) const
{
    const auto it = _held.find(id);
    return it != _held.end() && it->second.direction == HeldDeletion::FromServer;
}

void FolderCacheActivity::settleDeletions(DataSync::DataSyncStore& store, std::vector<HeldDeletion>& toHold,
                                          std::vector<Poco::UUID>& toRelease)
{
    const bool batchAwaitsAnswer = std::any_of(_held.begin(), _held.end(), [](const auto& entry) {
        return entry.second.direction == HeldDeletion::ToServer && entry.second.decision == HeldDeletion::Pending;
    });

    std::vector<FSSyncRecordPtr> fresh;
    for (const auto& [id, record] : _vanished)
    {
        const auto held = _held.find(id);
        if (held == _held.end())
        {
            fresh.push_back(record);
            continue;
        }
        // Held: sent only once the user said so; a restore is the worker's.
        if (held->second.direction == HeldDeletion::ToServer && held->second.decision == HeldDeletion::Confirm &&
            !record->isDeleted())
        {
            store.deleteRecord(record);
            toRelease.push_back(id);
        }
    }

    const std::int64_t files =
        std::count_if(fresh.begin(), fresh.end(), [](const FSSyncRecordPtr& r) { return r->getType() == 1; });
    // While the user has not answered about a batch, later deletions join it:
    // they are most likely the rest of the same accident.
    if (!fresh.empty() && (batchAwaitsAnswer || _guard.holds(files, _syncedFiles)))
    {
        for (const FSSyncRecordPtr& record : fresh)
        {
            HeldDeletion held;
            held.id = record->getId();
            held.fullPath = record->getFullPath();
            held.type = record->getType();
            held.direction = HeldDeletion::ToServer;
            held.size = record->getSize();
            held.modified = record->getModified();
            toHold.push_back(held);
        }
        logger().warning("FCA: Held back " + std::to_string(fresh.size()) + " deletions (" + std::to_string(files) +
                         " of " + std::to_string(_syncedFiles) + " synced files) for the user to confirm");
        if (!batchAwaitsAnswer)
            _newlyHeld = static_cast<int>(std::max<std::int64_t>(files, 1));
    }
    else
    {
        for (const FSSyncRecordPtr& record : fresh)
        {
            if (!record->isDeleted())
                store.deleteRecord(record);
        }
    }

    // Held deletions that are settled by now are forgotten.
    for (const auto& [id, held] : _held)
    {
        if (std::find(toRelease.begin(), toRelease.end(), id) != toRelease.end())
            continue;
        const FSSyncRecordPtr record = asFSSyncRecord(store.getRecord(id));
        std::string native = held.fullPath;
        std::replace(native.begin(), native.end(), '\\', _fileSystem.separator());
        Platform::EntryInfo info;
        const bool present = _fileSystem.entryInfo(_fileSystem.join(_root, native), info);
        const bool settled = held.direction == HeldDeletion::ToServer
                                 // deleted by now (the server's word), or back on disk
                                 ? !record || record->isDeleted() || (present && !_vanished.count(id))
                                 // alive again (the server's word, or sent back), or gone here too
                                 : !record || !record->isDeleted() || !present;
        if (settled)
            toRelease.push_back(id);
    }
}

} // namespace Nobrel::Sync
