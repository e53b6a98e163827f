/*
 * Carries out the exchange of change lists with the sync server, from asking for the delta to
 * sending this client's own changes. The steps pass their results on through worker members, not
 * parameters: the delta step fills _remoteChanges and the status texts, the download step fills
 * the cache and _downloadFailed, and doEndSync applies what arrived and saves the store. doEndSync
 * needs the _remoteStatus that came with the delta, so it has to run before doBeginTransaction
 * overwrites it. doBeginTransaction then rebuilds _sendList, which doEndTransaction divides into
 * what is sent and what is kept back. The steps run inside guardStep, whose last argument decides
 * the result when an error ends the step.
 */
#include "engine/FSWorker.h"

#include "engine/RemotePathGuard.h"
#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "local/SyncFolderMark.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "platform/FileSystem.h"
#include "support/DataSyncManager.h"
#include "support/DataSyncStore.h"
#include "support/Timing.h"
#include "support/Util.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <map>

namespace Nobrel::Sync {

namespace {

const char* const GET_DELTA = "Nobrel::Sync::FSWorker::doGetSyncDelta";
const char* const BEGIN = "Nobrel::Sync::FSWorker::doBeginTransaction";
const char* const END_SYNC = "Nobrel::Sync::FSWorker::doEndSync";
const char* const END_TRANSACTION = "Nobrel::Sync::FSWorker::doEndTransaction";

Poco::Logger& syncLog()
{
    return Poco::Logger::get("Sync");
}

} // namespace

// True means there is work for this cycle. False is ambiguous by itself: deltaReceivedOut tells a
// delta with nothing to do (set to true) from a failed step (left untouched), so the caller must
// initialise it to false.
bool FSWorker::doGetSyncDelta(bool& deltaReceivedOut)
{
    syncLog().trace(GET_DELTA);
    return guardStep(
        GET_DELTA, kDeltaErrors,
        [&] {
            const Timing timing = Timing::current();
            if (!_server)
                return false;
            DataSync::DataSyncStore store;
            if (!_db->loadDataStore(_clientId, store))
                return false;
            DeltaResult delta = _server->delta(store.getSyncStatusSet().toString());
            // Looked at before the status, because a lost login has to be noted even when the call
            // itself failed.
            if (delta.loginGone)
                _authenticated = false;
            // Only a refusal by the server switches to the interval for failures; other failed
            // calls return below with _fixedInterval as it was.
            if (delta.status == CallStatus::Refused)
            {
                syncLog().trace("Failed to get Delta.. proceeding..");
                _fixedInterval = timing.failedIntervalSec;
                return false;
            }
            if (!delta.ok())
                return false;
            _fixedInterval = timing.fixedIntervalSec;
            _localStatus = delta.localStatus;
            _remoteStatus = delta.remoteStatus;
            _remotePeer = delta.remotePeer;
            _downloadBasePath = delta.downloadBasePath;
            // Checked before any record is read, so an incompatible delta leaves _remoteChanges
            // and _sendList as they were. The interval for failures replaces the normal one set
            // just above.
            if (delta.protocolVersion != kSyncProtocolVersion)
            {
                syncLog().error("Server Protocol version mismatch!");
                post("Error: Incompatible Version");
                _fixedInterval = timing.failedIntervalSec;
                return false;
            }
            DataSync::DataSyncStatusSet remoteSet(_remoteStatus);
            DataSync::DataSyncStatusSet localSet(_localStatus);
            std::vector<std::shared_ptr<FSSyncRecord>> refused;
            // Refused records never enter _remoteChanges, so they are neither downloaded nor
            // applied; here they count only towards the return value.
            splitRemoteRecords(delta.records, _remoteChanges, refused);
            syncLog().trace("FS Need to Download : " + std::to_string(_remoteChanges.size()));
            // Worked out from the store as it is before the remote changes are applied. It tells
            // whether there is anything to send; doBeginTransaction builds the list anew for the
            // sending itself.
            _sendList = DataSync::DataSyncManager::getDeltaRecordSet(store, remoteSet);
            syncLog().trace("FS Need to Update : " + std::to_string(_sendList.size()));
            clearSettledSendProblems();

            // Set after the lists are complete, so an exception while they are built is not
            // reported as a received delta.
            _deltaReceived = true;
            deltaReceivedOut = true;
            // A delta of refused records alone still ends in a saved status:
            // they are not asked for (and refused) again.
            return !_remoteChanges.empty() || !refused.empty() || !_sendList.empty();
        },
        [&] {
            _authenticated = false;
            return false;
        });
}

// Puts each record in exactly one of the two lists, except null ones, which are dropped. Both
// lists are emptied first, so passing the _remoteChanges member also discards what an earlier
// cycle left there.
void FSWorker::splitRemoteRecords(const std::vector<std::shared_ptr<FSSyncRecord>>& records,
                                  std::vector<DataSync::DataSyncRecordPtr>& accepted,
                                  std::vector<std::shared_ptr<FSSyncRecord>>& refused)
{
    accepted.clear();
    refused.clear();
    for (const auto& record : records)
    {
        if (!record)
            continue;
        // Exclusion is tested before the path check, so an excluded record with an unsafe path is
        // refused with a trace line only, without an error or an activity entry. Type 0 has no
        // content to transfer: the download step skips it as well.
        if (_exclusions.isExcluded(record->getFullPath(), record->getType() == 0))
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
        // The path comes from the server and has just failed the check, so the log and the
        // activity list get only its printable form.
        const std::string shown = Util::printable(record->getFullPath());
        syncLog().error("FS Sync Rejected. Unsafe path or name: " + shown);
        FSActivity entry(2, FSActivity::TYPE_ERROR, shown, shown, Util::printable(record->getFriendly()));
        recordActivity(entry);
    }
}

// Opens the transaction on the server and rebuilds _sendList against the status the server reports
// now. It must succeed before doEndTransaction, which relies on the _remoteStatus, _sendAside and
// _sendList prepared here.
bool FSWorker::doBeginTransaction()
{
    syncLog().trace(BEGIN);
    StepErrorTexts texts{" Poco Exception caught : ", " Exception caught : ", " Unknown Exception caught : "};
    return guardStep(
        BEGIN, texts,
        [&] {
            if (!_server)
                return false;
            const BeginResult begin = _server->beginTransaction();
            if (begin.loginGone)
                _authenticated = false;
            if (!begin.ok())
                return false;
            // Parsed before the members are overwritten: if the text cannot be parsed and this
            // throws, they keep their values.
            DataSync::DataSyncStatusSet remoteSet(begin.remoteStatus);
            _remoteStatus = begin.remoteStatus;
            _serverRecords = begin.stagedRecords;
            // Reasons for setting a record aside hold for one transaction only; a leftover entry
            // would keep back a record that could go this time.
            _sendAside.clear();

            // Emptied before the store is loaded, so a failed load leaves no list from the delta
            // step behind.
            _sendList.clear();
            DataSync::DataSyncStore store;
            if (!_db->loadDataStore(_clientId, store))
                return false;
            _sendList = DataSync::DataSyncManager::getDeltaRecordSet(store, remoteSet);
            return true;
        },
        [&] {
            _authenticated = false;
            return false;
        });
}

// Applies the delta to a store in memory first, then to the files, then puts back the records
// whose files could not follow, and only then saves. Each early return drops the store unsaved, so
// the database still holds the old status.
bool FSWorker::doEndSync()
{
    syncLog().trace(END_SYNC);
    return guardStep(
        END_SYNC, kPlainErrors,
        [&] {
            // The folder may have gone since the loop looked (a disk unmounted
            // during the downloads): nothing is applied to what is not it.
            if (SyncFolderMark::check(_fs, _syncFolder, _folderId) != SyncFolderMark::State::Ready)
            {
                syncLog().error("FS Sync folder not ready; nothing is applied: " + _syncFolder);
                return false;
            }
            // A partial store would take remote versions over unsent local edits.
            DataSync::DataSyncStore store;
            if (!_db->loadDataStore(_clientId, store))
                return false;
            // Has to be taken before the delta is applied: these are the records revertRecord puts
            // back later. A record this store did not know has no earlier version to put here.
            std::map<Poco::UUID, DataSync::DataSyncRecordPtr> loaded;
            for (const auto& record : _remoteChanges)
                loaded[record->getId()] = store.getRecord(record->getId());
            // Counted before the delta is applied, so that incoming deletions are measured against
            // the files present until now. With three live files, one deleted file and two folders
            // the count is 3.
            std::int64_t syncedFiles = 0;
            for (const auto& [id, base] : store.getRecords())
            {
                const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
                syncedFiles += record && !record->isDeleted() && record->getType() == 1 ? 1 : 0;
            }
            // Emptied before the changes are applied, since each id found in it further down has
            // its record reverted.
            _refusedRecords.clear();
            DataSync::DataSyncStatistics statistics;
            DataSync::RemoteWinsSyncStrategy strategy;
            bool applied = DataSync::DataSyncManager::applyDeltaRecordSet(
                store, DataSync::DataSyncStatusSet(_localStatus), DataSync::DataSyncStatusSet(_remoteStatus),
                _remotePeer, strategy, _remoteChanges, statistics);
            if (!applied)
            {
                syncLog().error("Failed to apply DeltaRecord Set, Potential Conflict");
            }
            else
            {
                // A mass of deletions from another computer waits for the user;
                // the store takes them (it must agree with the server), the
                // files stay, and the scan leaves them alone meanwhile.
                if (!holdIncomingDeletions(loaded, syncedFiles))
                {
                    syncLog().error("FS Held deletions could not be recorded; nothing is applied");
                    return false;
                }
                // Children sort after their parents, so a descending walk removes
                // the content of a folder before the folder itself.
                std::sort(_remoteChanges.begin(), _remoteChanges.end(),
                          [](const DataSync::DataSyncRecordPtr& a, const DataSync::DataSyncRecordPtr& b) {
                              return asFSSyncRecord(a)->getFullPath() > asFSSyncRecord(b)->getFullPath();
                          });
                _changed = _conflicts = _removed = 0;
                _foldersToSync.clear();
                _receiveAside.clear();
                readyInstalls();
                // What was done is listed also when the step ends early.
                struct ActivityFlush
                {
                    FSWorker& worker;
                    // Runs whenever the enclosing block is left, by a return or an exception too,
                    // and in the normal case before the store is saved. A destructor is noexcept
                    // by default, so an exception escaping flushActivities would end the program.
                    ~ActivityFlush() { worker.flushActivities(); }
                } flush{*this};
                _batchActivities = true;
                makeWayForFolders(loaded);
                // One record that cannot be applied (or downloaded) is set
                // aside; the rest of the list still is.
                for (const auto& base : _remoteChanges)
                {
                    // Files already put in place stay there, but the store is not saved, so the
                    // next delta is asked for with the old status and brings the same changes
                    // again.
                    if (_stopRequested)
                        return false;
                    const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
                    // Filled by doDownloadFiles. Such a record is not applied, as the cache holds
                    // no complete file for it; the reason of the failed download goes along to the
                    // problem list.
                    const auto failed = _downloadFailed.find(record->getId());
                    if (failed != _downloadFailed.end())
                    {
                        _receiveAside.push_back({record, loaded[record->getId()], failed->second});
                        continue;
                    }
                    // Cleared for each record, so that a failure without a reason of its own gets
                    // the general text below and not the reason of an earlier record.
                    _applyProblem.clear();
                    if (!applyRemoteChange(record))
                    {
                        _receiveAside.push_back(
                            {record, loaded[record->getId()],
                             _applyProblem.empty() ? "it could not be applied here; will retry" : _applyProblem});
                    }
                }
                // Counts of zero are left out: 3 changed, 0 conflicts and 1 removed give "3
                // changed 1 removed ". When nothing happened, no message is posted.
                if (_changed > 0 || _conflicts > 0 || _removed > 0)
                {
                    std::string message;
                    if (_changed > 0)
                        message += std::to_string(_changed) + " changed ";
                    if (_conflicts > 0)
                        message += std::to_string(_conflicts) + " conflicts ";
                    if (_removed > 0)
                        message += std::to_string(_removed) + " removed ";
                    post(message);
                }
            }
            // Catches a stop that came during the last record, after the loop's own check.
            if (_stopRequested)
                return false;
            // These go back to their earlier version without an entry in the problem list, unlike
            // the records set aside below.
            for (const auto& id : _refusedRecords)
                store.revertRecord(id, loaded[id]);
            // Nothing set aside is saved as applied: the local record stays as
            // it was, and the server's is kept to be applied by itself later.
            for (const AsideReceive& aside : _receiveAside)
                store.revertRecord(aside.incoming->getId(), aside.previous);
            // The installed files' names reach the disk before the store
            // that records them does.
            for (const std::string& folder : _foldersToSync)
            {
                // A folder that cannot be synced is logged and does not prevent the save.
                if (!_fs.syncFolder(folder))
                    syncLog().error("FS Unknown Exception syncing " + folder);
            }
            _foldersToSync.clear();
            int count = 0;
            if (!_db->saveDataStore(store, count))
            {
                // The files are in place but the records do not say so: the
                // next cycle receives the same changes and finds them there.
                syncLog().error(std::string(END_SYNC) + " The local database could not be saved");
                _cycleError = "Error: the local database could not be saved";
                return false;
            }
            _cycleError.clear();
            // Taken only after the save succeeded, so the text matches the status in the database.
            _statusSetText = store.getSyncStatusSet().toString();
            _remoteChanges.clear();
            std::vector<SyncProblem> problems;
            // Covers the same records that were reverted above. The payload holds the server's
            // record in full, because the saved local record no longer shows it, and previousStamp
            // notes which local version it met.
            for (AsideReceive& aside : _receiveAside)
            {
                SyncProblem problem;
                problem.id = aside.incoming->getId();
                problem.kind = SyncProblem::Receive;
                problem.fullPath = aside.incoming->getFullPath();
                problem.reason = aside.reason;
                problem.payload = encodeRecord(*aside.incoming);
                problem.previousStamp = stampOf(aside.previous);
                problems.push_back(problem);
            }
            _receiveAside.clear();
            noteProblems(problems);
            return true;
        },
        [&] {
            // An exception ends this step with true, as it does in the download step; the cleared
            // _authenticated is what marks the failure.
            _authenticated = false;
            return true;
        });
}

// Divides _sendList, stamps and saves the kept-back records, works out the status to claim, and
// sends the rest in one request. With nothing left to send it returns true without calling the
// server.
bool FSWorker::doEndTransaction()
{
    syncLog().trace(END_TRANSACTION);
    return guardStep(
        END_TRANSACTION, kPlainErrors,
        [&] {
            if (!_server)
                return false;

            // What was set aside stays out: the server is never told of a file
            // it did not get. Held back as well is a change whose record has a
            // server change waiting to be applied here first.
            std::vector<DataSync::DataSyncRecordPtr> sending;
            std::vector<DataSync::DataSyncRecordPtr> keptBack;
            for (const auto& record : _sendList)
            {
                // The empty text merely marks the id as held back. A record already set aside
                // keeps its reason, because the count is tested first and sendHeldBack is then not
                // asked.
                if (_sendAside.count(record->getId()) == 0 && sendHeldBack(*record))
                    _sendAside[record->getId()] = "";
                (_sendAside.count(record->getId()) == 0 ? sending : keptBack).push_back(record);
            }
            DataSync::DataSyncStore store;
            if (!_db->loadDataStore(_clientId, store))
                return false;
            // What is kept back is stamped anew, above all that goes, and saved
            // before anything is sent; the status this client sends then claims
            // no more of its own changes than it sends. The server can never take
            // a version it did not get for one it has, so a later change from
            // elsewhere meets the kept-back one as a conflict, never replaces it.
            std::map<Poco::UUID, std::string> newStamps;
            for (const auto& kept : keptBack)
            {
                const DataSync::DataSyncRecordPtr record = store.getRecord(kept->getId());
                if (!record)
                    continue;
                // The call follows the record's state, so a kept-back deletion is stamped as a
                // deletion and not as an edit. The stamp is read afterwards, so newStamps holds
                // the new one.
                if (record->isDeleted())
                    store.deleteRecord(record);
                else
                    store.updateRecord(record);
                newStamps[kept->getId()] = stampOf(record);
            }
            int saved = 0;
            if (!newStamps.empty() && !_db->saveDataStore(store, saved))
            {
                syncLog().error(std::string(END_TRANSACTION) + " The kept-back changes could not be stamped anew");
                return false;
            }
            // Comes before the early return, so the kept-back records are noted even when nothing
            // can be sent.
            noteSendProblems(newStamps);
            if (sending.empty())
                return true;
            // Starts at the newest of this client's versions the server already has, and rises to
            // the newest one in this request. Suppose the server has 7, versions 8 and 10 are
            // sent, and a kept-back 9 was stamped anew as 11: ownSent becomes 10. Records last
            // changed by another peer do not count.
            std::int64_t ownSent = DataSync::DataSyncStatusSet(_remoteStatus).get(_clientId);
            for (const auto& record : sending)
            {
                if (record->getUpdatedPeer() == _clientId)
                    ownSent = std::max(ownSent, record->getUpdatedVersion());
            }
            DataSync::DataSyncStatusSet claimed;
            // Only this client's own entry is limited: in the example above the store says 11 and
            // the claim is min(11, 10) = 10. The entries of other peers are claimed as the store
            // has them.
            for (const auto& [peer, version] : store.getSyncStatusSet().entries())
                claimed.raise(peer, peer == _clientId ? std::min(version, ownSent) : version);
            EndTransactionRequest request;
            request.records = sending;
            request.storeName = store.getStoreName();
            request.claimedStatus = claimed.toString();
            request.serverStatus = _remoteStatus;
            const CallResult ended = _server->endTransaction(request);
            if (ended.loginGone)
                _authenticated = false;
            if (ended.ok())
            {
                std::vector<FSActivity> entries;
                for (const auto& sent : sending)
                {
                    // Cleared only once the server has accepted the request, and before the filter
                    // below, so that deletions and type 0 records lose their old problem entry
                    // too. The lookup spares a database call for records without one.
                    if (_knownSendProblems.count(sent->getId()) > 0)
                        _db->clearProblem(sent->getId(), SyncProblem::Send);
                    auto record = asFSSyncRecord(sent);
                    // The activity list shows uploads, and neither a deletion nor a type 0 record
                    // uploads any content.
                    if (!record || record->isDeleted() || record->getType() == 0)
                        continue;
                    entries.emplace_back(2, FSActivity::TYPE_UPLOAD,
                                         record->getFullPath() + " (" + Util::readableFileSize(record->getSize(), 2) + ")",
                                         record->getFullPath(), record->getFriendly());
                }
                _db->addActivities(entries);
                return true;
            }
            // Only a refusal is logged with its reason and posted to the user here; other failures
            // just end the step.
            if (ended.status != CallStatus::Refused)
                return false;
            const std::string& reason = ended.reason;
            syncLog().error("FS END TRANSACTION FAILED: " + reason);
            // The reason is compared exactly: "exceededsyncsize" gives the quota message, any
            // other reason the general one.
            post(reason == "exceededsyncsize" ? "Exceed Sync Quota: Upgrade" : "Failed Sync");
            return false;
        },
        [&] {
            _authenticated = false;
            return false;
        });
}

} // namespace Nobrel::Sync
