// The end of a transaction: what was sent is committed on the server.
#include "engine/EndTransactionStep.h"

#include "engine/SendStep.h"
#include "engine/SyncContext.h"
#include "engine/SyncProblems.h"
#include "engine/SyncLog.h"
#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "support/DataSyncStore.h"
#include "support/Util.h"

#include <algorithm>
#include <map>
#include <vector>

namespace Nobrel::Sync {

namespace {

const char* const END_TRANSACTION = "Nobrel::Sync::FSWorker::doEndTransaction";

} // namespace

bool EndTransactionStep::run()
{
    syncLog().trace(END_TRANSACTION);
    return guardStep(
        END_TRANSACTION, kPlainErrors,
        [&] {
            if (!_context.server)
                return false;

            // What was set aside stays out: the server is never told of a file
            // it did not get. Held back as well is a change whose record has a
            // server change waiting to be applied here first.
            std::vector<DataSync::DataSyncRecordPtr> sending;
            std::vector<DataSync::DataSyncRecordPtr> keptBack;
            for (const auto& record : _transaction.sendList)
            {
                if (_aside.count(record->getId()) == 0 && _problems.sendHeldBack(*record))
                    _aside[record->getId()] = "";
                (_aside.count(record->getId()) == 0 ? sending : keptBack).push_back(record);
            }
            DataSync::DataSyncStore store;
            if (!_context.db->loadDataStore(_context.clientId, store))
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
                if (record->isDeleted())
                    store.deleteRecord(record);
                else
                    store.updateRecord(record);
                newStamps[kept->getId()] = SyncProblems::stampOf(record);
            }
            int saved = 0;
            if (!newStamps.empty() && !_context.db->saveDataStore(store, saved))
            {
                syncLog().error(std::string(END_TRANSACTION) + " The kept-back changes could not be stamped anew");
                return false;
            }
            _problems.noteSend(_transaction.sendList, _aside, newStamps);
            if (sending.empty())
                return true;
            std::int64_t ownSent = DataSync::DataSyncStatusSet(_transaction.remoteStatus).get(_context.clientId);
            for (const auto& record : sending)
            {
                if (record->getUpdatedPeer() == _context.clientId)
                    ownSent = std::max(ownSent, record->getUpdatedVersion());
            }
            DataSync::DataSyncStatusSet claimed;
            for (const auto& [peer, version] : store.getSyncStatusSet().entries())
                claimed.raise(peer, peer == _context.clientId ? std::min(version, ownSent) : version);
            EndTransactionRequest request;
            request.records = sending;
            request.storeName = store.getStoreName();
            request.claimedStatus = claimed.toString();
            request.serverStatus = _transaction.remoteStatus;
            const CallResult ended = _context.server->endTransaction(request);
            if (ended.loginGone)
                _context.authenticated = false;
            if (ended.ok())
            {
                std::vector<FSActivity> entries;
                for (const auto& sent : sending)
                {
                    if (_problems.knownSendProblem(sent->getId()))
                        _context.db->clearProblem(sent->getId(), SyncProblem::Send);
                    auto record = asFSSyncRecord(sent);
                    if (!record || record->isDeleted() || record->getType() == 0)
                        continue;
                    entries.emplace_back(2, FSActivity::TYPE_UPLOAD,
                                         record->getFullPath() + " (" + Util::readableFileSize(record->getSize(), 2) +
                                             ")",
                                         record->getFullPath(), record->getFriendly());
                }
                _context.db->addActivities(entries);
                return true;
            }
            if (ended.status != CallStatus::Refused)
                return false;
            const std::string& reason = ended.reason;
            syncLog().error("FS END TRANSACTION FAILED: " + reason);
            _context.report.post(reason == "exceededsyncsize" ? "Exceed Sync Quota: Upgrade" : "Failed Sync");
            return false;
        },
        [&] {
            _context.authenticated = false;
            return false;
        });
}

} // namespace Nobrel::Sync
