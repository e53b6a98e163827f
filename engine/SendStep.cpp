// The send step: a transaction begun, the files of the local changes uploaded.
#include "engine/SendStep.h"

#include "engine/LocalFiles.h"
#include "engine/ServerChecksum.h"
#include "engine/SyncContext.h"
#include "engine/SyncProblems.h"
#include "engine/SyncLog.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "platform/FileSystem.h"
#include "support/DataSyncManager.h"
#include "support/DataSyncStore.h"
#include "support/Util.h"

namespace Nobrel::Sync {

namespace {

const char* const BEGIN = "Nobrel::Sync::FSWorker::doBeginTransaction";
const char* const SEND = "Nobrel::Sync::FSWorker::doSendFiles";
const char* const SKIP = "Nobrel::Sync::FSWorker::doSkipUpload";

} // namespace

std::optional<Transaction> SendStep::begin()
{
    syncLog().trace(BEGIN);
    StepErrorTexts texts{" Poco Exception caught : ", " Exception caught : ", " Unknown Exception caught : "};
    Transaction transaction;
    const bool begun = guardStep(
        BEGIN, texts,
        [&] {
            if (!_context.server)
                return false;
            const BeginResult begin = _context.server->beginTransaction();
            if (begin.loginGone)
                _context.authenticated = false;
            if (!begin.ok())
                return false;
            DataSync::DataSyncStatusSet remoteSet(begin.remoteStatus);
            transaction.remoteStatus = begin.remoteStatus;
            transaction.staged = begin.stagedRecords;

            DataSync::DataSyncStore store;
            if (!_context.db->loadDataStore(_context.clientId, store))
                return false;
            transaction.sendList = DataSync::DataSyncManager::getDeltaRecordSet(store, remoteSet);
            return true;
        },
        [&] {
            _context.authenticated = false;
            return false;
        });
    if (!begun)
        return std::nullopt;
    return transaction;
}

Sent SendStep::run(const Transaction& transaction)
{
    syncLog().trace(SEND);
    Sent sent;
    sent.ok = guardStep(
        SEND, kPlainErrors,
        [&] {
            const std::size_t n = transaction.sendList.size();
            _quotaExceeded = false;
            for (std::size_t i = 0; i < n; ++i)
            {
                if (_context.stopRequested())
                    return false;
                auto record = asFSSyncRecord(transaction.sendList[i]);
                if (!record)
                    continue;
                if (_problems.sendHeldBack(*record))
                {
                    sent.aside[record->getId()] = "";
                    continue;
                }
                if (record->getType() == 0 || record->isDeleted())
                    continue;
                sendOneFile(transaction, record, i, n, sent);
            }
            if (_quotaExceeded)
                _context.report.post("Exceed Sync Quota: Upgrade");
            // What could not be sent is set aside (see doEndTransaction); the
            // rest goes to the end transaction.
            return true;
        },
        [&] {
            _context.authenticated = false;
            return true;
        });
    return sent;
}

bool SendStep::sendOneFile(const Transaction& transaction, const std::shared_ptr<FSSyncRecord>& record, std::size_t i,
                           std::size_t n, Sent& sent)
{
    // One file that cannot be read or sent never ends the step: it is set aside
    // and kept out of the end transaction.
    const std::string localFile = SyncContext::localPathOf(_context.syncFolder, record->getFullPath());
    auto setAside = [&](const std::string& reason) {
        sent.aside[record->getId()] = reason;
        return false;
    };
    // The file as recorded: what is sent must be that, not what it turned into.
    auto asRecorded = [&] {
        Platform::EntryInfo info;
        return _context.fs.entryInfo(localFile, info) && info.kind == Platform::EntryKind::File &&
               info.size == record->getSize() &&
               timesMatch(record->getModified(), toRecordTime(info.modifiedMicros));
    };
    Platform::EntryInfo before;
    if (!_context.fs.entryInfo(localFile, before))
    {
        // Gone since the scan: its deletion is the next scan's to record.
        syncLog().trace("FS Upload of a vanished file left to the next scan: " + localFile);
        return setAside("");
    }
    if (!asRecorded())
    {
        syncLog().error(std::string(SEND) + "Mismatch in Local File Size and Expected Size, maybe file size changed. for  " +
                        localFile + " expected: " + std::to_string(record->getSize()) + " actual " +
                        std::to_string(before.size));
        // Beside a conflict copy the scan leaves its changes unrecorded, so no
        // retry can mend it: the user has to settle the conflict.
        if (LocalFiles(_context.fs).conflictCopyBeside(localFile))
            return setAside("it changed since it was recorded and a conflict copy lies beside it: compare the two "
                            "and remove the copy, then it goes");
        return setAside("it changed while it was being sent; it goes again once it is complete");
    }

    const std::string progress = "(" + std::to_string(i + 1) + "/" + std::to_string(n) + ") ";
    _context.report.putSyncStatus("UL: " + progress + record->getName());
    // An upload that broke (the connection, or the file could not be read)
    // was logged by the server call: that file waits.
    auto brokenAside = [&](const UploadResult& result) {
        if (result.loginGone)
            _context.authenticated = false;
        return setAside(result.unreadable ? "the file cannot be read; will retry" : "the upload failed; will retry");
    };

    std::shared_ptr<FSSyncRecord> candidate;
    ServerChecksum checksums(_context);
    for (const auto& server : transaction.staged)
    {
        if (server->getFullPath() != record->getFullPath())
            continue;
        if (server->getSize() == record->getSize())
        {
            _context.report.putSyncStatus("SKIP: " + progress + record->getName());
            // Equal size is not equal content: a same-size edit after an
            // interrupted cycle must be sent, not skipped. A checksum that could
            // not be had matches nothing.
            if (checksums.sameBeginning(record, false, localFile, record->getSize()) && doSkipUpload(record))
                return true;
            break;
        }
        if (record->getSize() > server->getSize() && record->getSize() > 10)
        {
            candidate = server;
            break;
        }
    }

    bool resumed = false;
    if (candidate)
    {
        const std::int64_t s = candidate->getSize();
        // Asked also for an empty staged file, as always; nothing resumes from it.
        const bool same = checksums.sameBeginning(record, false, localFile, s);
        if (s != 0)
        {
            if (same)
            {
                syncLog().trace("Local and Remote Checksum Match: Resuming Upload from " + std::to_string(s));
                const UploadResult upload = _context.server->upload(_uploadPath, record->getParent(), localFile, s - 1);
                if (upload.status == CallStatus::Broken)
                    return brokenAside(upload);
                if (!upload.ok())
                {
                    syncLog().error("FS Resume Upload FAILED: " + localFile);
                    return setAside("the upload failed; will retry");
                }
                syncLog().trace("FS Resume Upload OK: " + localFile);
                resumed = true;
            }
            else
            {
                syncLog().trace("Local and Remote Checksum Don't Match: Doing Full Upload ");
            }
        }
    }
    if (!resumed)
    {
        const UploadResult uploaded = _context.server->upload(_uploadPath, record->getParent(), localFile, -1);
        if (uploaded.status == CallStatus::Broken)
            return brokenAside(uploaded);
        if (!uploaded.ok())
        {
            syncLog().error("FS Upload FAILED: " + localFile);
            if (uploaded.quotaExceeded)
            {
                _quotaExceeded = true;
                return setAside("the account's storage on the server is full; will retry");
            }
            return setAside(_context.fs.canRead(localFile) ? "the upload failed; will retry"
                                                   : "the file cannot be read; will retry");
        }
        syncLog().trace("FS Upload OK: " + localFile);
    }
    // A file written to while it was sent (a log, a download in progress) may
    // have gone out torn: only what stayed as recorded is committed.
    if (!asRecorded())
        return setAside("it changed while it was being sent; it goes again once it is complete");
    return true;
}

bool SendStep::doSkipUpload(const std::shared_ptr<FSSyncRecord>& record)
{
    syncLog().trace(SKIP);
    return guardStep(
        SKIP, kPlainErrors,
        [&] {
            if (!_context.server || !record)
                return false;
            const CallResult skipped = _context.server->skipUpload(record->getFullPath(), record->getSize());
            if (skipped.loginGone)
                _context.authenticated = false;
            if (skipped.ok())
            {
                syncLog().trace("FS Skip OK: " + record->getFullPath());
                return true;
            }
            if (skipped.status == CallStatus::Refused)
                syncLog().trace("FS Skip Fail: " + record->getFullPath());
            return false;
        },
        [&] {
            _context.authenticated = false;
            return false;
        });
}

} // namespace Nobrel::Sync
