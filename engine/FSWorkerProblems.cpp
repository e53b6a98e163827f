// Items set aside: a change that cannot be applied, downloaded, read or sent
// is kept out of the cycle, told once, and tried again later, while the rest
// of the sync goes on. Nothing set aside is recorded as done.
#include "engine/FSWorker.h"

#include "engine/RemotePathGuard.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "local/SyncFolderMark.h"
#include "platform/FileSystem.h"
#include "support/DataSyncStore.h"
#include "support/Exception.h"
#include "support/RawData.h"
#include "support/Timing.h"
#include "support/Util.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <set>
#include <sstream>

namespace Nobrel::Sync {

namespace {

Poco::Logger& syncLog()
{
    return Poco::Logger::get("Sync");
}

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

} // namespace

// Names one version of a record as peer:version, so version 7 from peer P gives "P:7". A null
// record gives an empty string, which lets "no such record" be compared like any other version.
std::string FSWorker::stampOf(const DataSync::DataSyncRecordPtr& record)
{
    return record ? record->getUpdatedPeer() + ":" + std::to_string(record->getUpdatedVersion()) : std::string();
}

std::string FSWorker::encodeRecord(FSSyncRecord& record)
{
    const Data::RawDataPtr bytes = record.toRawData();
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // Length 0 turns off the encoder's line breaks, so the text is one unbroken line.
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(bytes->getRawData()), static_cast<std::streamsize>(bytes->getTotalBytes()));
    // Writes the last incomplete group and its padding; without it out.str() could lack the final
    // bytes.
    encoder.close();
    return out.str();
}

// Reverses encodeRecord. Text that cannot be decoded or parsed gives null instead of an exception,
// so callers have to test the result.
std::shared_ptr<FSSyncRecord> FSWorker::decodeRecord(const std::string& text)
{
    try
    {
        std::istringstream in(text);
        Poco::Base64Decoder decoder(in);
        // The iterators read the stream buffer directly: no whitespace is skipped, and a format
        // error from the decoder reaches the catch below instead of merely setting a stream flag.
        const std::string bytes((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
        auto record = std::make_shared<FSSyncRecord>();
        record->fromRawData(std::make_shared<Data::RawData>(bytes.data(), bytes.size()));
        return record;
    }
    catch (const Poco::Exception&)
    {
        return nullptr;
    }
    catch (const Nobrel::Exception&)
    {
        return nullptr;
    }
}

// Gives the time of the next try after the given number of failures. With a base of 60 s and a cap
// of 600 s, attempts 2, 3, 4 and 5 wait 60, 120, 240 and 480 s; attempt 6 doubles to 960 and is
// cut to 600.
std::int64_t FSWorker::nextRetryAfter(int attempts)
{
    // The first failure may be a passing one (a cut connection): the next
    // cycle tries again; after that the delay doubles up to its cap.
    if (attempts <= 1)
        return now();
    const Timing timing = Timing::current();
    // At least 1, since a delay of 0 would stay 0 however often it is doubled. The loop stops
    // doubling once the cap is reached, so many attempts cannot overflow the value.
    std::int64_t delay = std::max(1, timing.problemRetrySec);
    for (int i = 2; i < attempts && delay < timing.problemRetryMaxSec; ++i)
        delay *= 2;
    return now() + std::min<std::int64_t>(delay, std::max(1, timing.problemRetryMaxSec));
}

void FSWorker::loadWaitingReceive()
{
    // Emptied before the table is read, so without a database or after a failed read nothing is
    // held back on account of old entries.
    _waitingReceive.clear();
    _waitingReceivePaths.clear();
    std::vector<SyncProblem> problems;
    if (!_db || !_db->getProblems(problems, SyncProblem::Receive))
        return;
    for (const SyncProblem& problem : problems)
    {
        _waitingReceive.insert(problem.id);
        _waitingReceivePaths.push_back(problem.fullPath);
    }
}

// Rebuilds the in-memory view of the problem table and empties the lists of items set aside or
// failed. sendHeldBack and clearSettledSendProblems work from these members without reading the
// table, so they see the state as of this call.
void FSWorker::loadProblemState()
{
    _waitingReceive.clear();
    _waitingReceivePaths.clear();
    _sendNotDue.clear();
    _knownSendProblems.clear();
    _receiveAside.clear();
    _downloadFailed.clear();
    _sendAside.clear();
    std::vector<SyncProblem> problems;
    if (!_db || !_db->getProblems(problems))
        return;
    const std::int64_t time = now();
    for (const SyncProblem& problem : problems)
    {
        if (problem.kind == SyncProblem::Receive)
        {
            _waitingReceive.insert(problem.id);
            _waitingReceivePaths.push_back(problem.fullPath);
        }
        else if (problem.kind == SyncProblem::Send)
        {
            _knownSendProblems.insert(problem.id);
            // Holds a version back only while its retry time lies ahead: with nextRetry 1000 it is
            // due at time 1000. A row without a stamp cannot be matched to a version, so it holds
            // nothing back.
            if (problem.nextRetry > time && !problem.previousStamp.empty())
                _sendNotDue[problem.id] = problem.previousStamp;
        }
    }
}

// Finds a local file whose path is needed as a folder by an item waiting to be applied. Deleted
// records and other types do not count, as they do not block the path.
bool FSWorker::standsInAWaitingFolder(DataSync::DataSyncRecord& record) const
{
    FSSyncRecord* file = dynamic_cast<FSSyncRecord*>(&record);
    if (!file || file->isDeleted() || file->getType() != 1)
        return false;
    // The trailing separator limits the match to items inside: for a file "a" the prefix "a\"
    // matches "a\b.txt" but not "ab.txt".
    const std::string prefix = file->getFullPath() + "\\";
    return std::any_of(_waitingReceivePaths.begin(), _waitingReceivePaths.end(),
                       [&](const std::string& path) { return path.compare(0, prefix.size(), prefix) == 0; });
}

bool FSWorker::sendHeldBack(DataSync::DataSyncRecord& record) const
{
    if (_waitingReceive.count(record.getId()) > 0 || standsInAWaitingFolder(record))
        return true;
    // A newer local change goes at once: it may be what mends the failed one.
    const auto failed = _sendNotDue.find(record.getId());
    // The text must have the same form as stampOf. If "P:7" failed and the record is now at "P:8",
    // the two differ and the record may go.
    return failed != _sendNotDue.end() &&
           failed->second == record.getUpdatedPeer() + ":" + std::to_string(record.getUpdatedVersion());
}

// Writes failures to the table with their next retry time and tells the user about the new ones.
// The list is taken by value because nextRetry is filled in here.
void FSWorker::noteProblems(std::vector<SyncProblem> problems)
{
    if (!_db || problems.empty())
        return;
    std::vector<SyncProblem> known;
    _db->getProblems(known);
    std::vector<FSActivity> entries;
    for (SyncProblem& problem : problems)
    {
        // Matched by id and kind together, so a send and a receive problem of the same record keep
        // separate attempt counts.
        const auto before = std::find_if(known.begin(), known.end(), [&](const SyncProblem& k) {
            return k.id == problem.id && k.kind == problem.kind;
        });
        // This failure is added to the stored count: a first failure counts as 1, a row with 2
        // attempts gets the delay for 3.
        problem.nextRetry = nextRetryAfter(before == known.end() ? 1 : before->attempts + 1);
        bool isNew = false;
        if (!_db->recordProblem(problem, isNew))
            continue;
        syncLog().warning("FS Set aside " + Util::printable(problem.fullPath) + ": " + problem.reason);
        // Repeated failures are only logged; activity entries and the notice are for items that
        // were not in the table yet.
        if (isNew)
        {
            const std::string shown = Util::printable(problem.fullPath);
            entries.emplace_back(2, FSActivity::TYPE_ERROR, shown + ": " + problem.reason, shown, _friendlyName);
        }
    }
    if (entries.empty())
        return;
    _db->addActivities(entries);
    post(std::to_string(entries.size()) + (entries.size() == 1 ? " item" : " items") +
         " could not be synced and " + (entries.size() == 1 ? "is" : "are") +
         " set aside; everything else goes on. " + (entries.size() == 1 ? "It is" : "They are") +
         " tried again later: see Recent Activity (or nobrelsync-cli status --problems).");
}

// Drops send problems whose record is no longer in _sendList. The list must still contain the
// held-back records when this runs; one that is missing would lose its row and with it its retry
// delay.
void FSWorker::clearSettledSendProblems()
{
    if (!_db || _knownSendProblems.empty())
        return;
    std::set<Poco::UUID> pending;
    for (const auto& record : _sendList)
        pending.insert(record->getId());
    for (auto it = _knownSendProblems.begin(); it != _knownSendProblems.end();)
    {
        if (pending.count(*it) > 0)
        {
            ++it;
            continue;
        }
        _db->clearProblem(*it, SyncProblem::Send);
        _sendNotDue.erase(*it);
        // erase() returns the following element, so the iterator is advanced by hand only in the
        // branch that keeps the entry.
        it = _knownSendProblems.erase(it);
    }
}

// Turns the records in _sendAside into table rows. newStamps holds the stamps of records that got
// a new one; the others keep the stamp they carry.
void FSWorker::noteSendProblems(const std::map<Poco::UUID, std::string>& newStamps)
{
    std::vector<SyncProblem> problems;
    std::vector<SyncProblem> known;
    if (!_sendNotDue.empty())
        _db->getProblems(known, SyncProblem::Send);
    for (const auto& base : _sendList)
    {
        const auto aside = _sendAside.find(base->getId());
        if (aside == _sendAside.end())
            continue;
        const auto stamped = newStamps.find(base->getId());
        // sendHeldBack later compares the record with this stored stamp. With an outdated one the
        // record would look like a newer edit and be sent before its retry time.
        const std::string stamp = stamped == newStamps.end() ? stampOf(base) : stamped->second;
        std::string reason = aside->second;
        // An empty reason marks a record without an error text of its own. The cause is then
        // looked up in the order sendHeldBack tests it: waiting receive, blocked folder, retry not
        // due.
        if (reason.empty() && _waitingReceive.count(base->getId()) > 0)
            reason = "a change of it from the server waits to be applied here first; it is sent after that";
        else if (reason.empty() && standsInAWaitingFolder(*base))
            reason = "it stands where a folder from the server goes (see the items in it): rename or move it";
        const auto notDue = _sendNotDue.find(base->getId());
        if (reason.empty() && notDue != _sendNotDue.end())
        {
            // Still waiting for its retry: it is the same version under its new stamp.
            for (const SyncProblem& row : known)
            {
                // Passes the row's own nextRetry back, so being held for another cycle neither
                // postpones the retry nor goes through noteProblems as a new failure.
                if (row.id == base->getId())
                    _db->deferProblem(row.id, SyncProblem::Send, row.nextRetry, stamp);
            }
            continue;
        }
        const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
        if (reason.empty() || !record)
            continue;
        SyncProblem problem;
        problem.id = record->getId();
        problem.kind = SyncProblem::Send;
        problem.fullPath = record->getFullPath();
        problem.reason = reason;
        problem.previousStamp = stamp;
        problems.push_back(problem);
    }
    noteProblems(problems);
}

// Tries due receive problems again. Each due row is dropped, applied, or kept as a conflict copy,
// depending on what happened to the local record since; downloads for the last two go through
// doDownloadFiles, and what fails again returns to the table by way of noteProblems.
void FSWorker::retryReceiveProblems()
{
    std::vector<SyncProblem> problems;
    if (!_db || !_db->getProblems(problems, SyncProblem::Receive) || problems.empty())
        return;
    // _remoteChanges is borrowed below as the download list and then cleared, so changes still in
    // it would be lost.
    if (SyncFolderMark::check(_fs, _syncFolder, _folderId) != SyncFolderMark::State::Ready || !_remoteChanges.empty())
        return;
    const std::int64_t time = now();
    DataSync::DataSyncStore store;
    if (!_db->loadDataStore(_clientId, store))
        return;

    std::vector<DataSync::DataSyncRecordPtr> toApply;
    std::vector<std::shared_ptr<FSSyncRecord>> toKeepBeside;
    std::map<Poco::UUID, SyncProblem> byId;
    for (const SyncProblem& problem : problems)
    {
        if (problem.nextRetry > time)
            continue;
        const std::shared_ptr<FSSyncRecord> incoming = decodeRecord(problem.payload);
        // Only records accepted from a delta are set aside; anything else in
        // the table is not one of them.
        if (!incoming || incoming->getId() != problem.id || !RemotePathGuard::isSafeRecord(*incoming))
        {
            _db->clearProblem(problem.id, SyncProblem::Receive);
            continue;
        }
        byId[problem.id] = problem;
        const DataSync::DataSyncRecordPtr current = store.getRecord(problem.id);
        // Equal stamps mean the record is still the one the change was meant for. No record now
        // and an empty previousStamp are equal too, which covers an item that did not exist here.
        if (stampOf(current) == problem.previousStamp)
        {
            toApply.push_back(incoming);
            continue;
        }
        // Changed since: a newer version from the server supersedes it; a local
        // edit made meanwhile keeps it as a conflict copy beside itself.
        if (current && current->getUpdatedPeer() == _clientId && incoming->getType() == 1 && !incoming->isDeleted())
            toKeepBeside.push_back(incoming);
        else
            _db->clearProblem(problem.id, SyncProblem::Receive);
    }
    if (toApply.empty() && toKeepBeside.empty())
        return;

    putSyncStatus("Completing to Local...");
    // Folders before what they hold.
    std::sort(toApply.begin(), toApply.end(), [](const auto& a, const auto& b) {
        // Plain text order is enough because a folder's path is the beginning of the paths inside
        // it: "a" sorts before "a\b.txt".
        return asFSSyncRecord(a)->getFullPath() < asFSSyncRecord(b)->getFullPath();
    });
    _remoteChanges = toApply;
    _remoteChanges.insert(_remoteChanges.end(), toKeepBeside.begin(), toKeepBeside.end());
    _downloadFailed.clear();
    _changed = _conflicts = _removed = 0;
    _foldersToSync.clear();
    const bool downloaded = doDownloadFiles();
    // Cleared before the result is looked at, since a list left filled after a failed download
    // would make the check at the top turn away the next call.
    _remoteChanges.clear();
    // Leaves the rows untouched, so a download step that fails as a whole adds no attempt to any
    // item.
    if (!downloaded)
        return;

    std::vector<SyncProblem> again;
    auto retryLater = [&](const std::shared_ptr<FSSyncRecord>& record, const std::string& reason) {
        // Starts from the stored row, so the payload and previousStamp needed for the next try are
        // kept and only the reason changes.
        SyncProblem problem = byId[record->getId()];
        problem.reason = reason;
        again.push_back(problem);
    };
    for (const auto& base : toApply)
    {
        const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
        // Leaves the loop rather than the method: items already applied still have to reach
        // saveDataStore below, while the rest keep their rows.
        if (_stopRequested)
            break;
        const auto failed = _downloadFailed.find(record->getId());
        if (failed != _downloadFailed.end())
        {
            retryLater(record, failed->second);
            continue;
        }
        // Emptied for each record, so a reason left by an earlier one is not reported for this
        // one.
        _applyProblem.clear();
        if (!applyRemoteChange(record))
        {
            retryLater(record, _applyProblem.empty() ? "it could not be applied here; will retry" : _applyProblem);
            continue;
        }
        auto copy = record->clone();
        copy->isConflict(false);
        store.putRemoteRecord(copy);
        _db->clearProblem(record->getId(), SyncProblem::Receive);
    }
    for (const auto& record : toKeepBeside)
    {
        if (_stopRequested)
            break;
        const auto failed = _downloadFailed.find(record->getId());
        if (failed != _downloadFailed.end())
        {
            retryLater(record, failed->second);
            continue;
        }
        // The store is not changed here: the local edit remains the record's version, and the
        // incoming one only becomes a file beside it.
        if (createConflictFile(record, localPathOf(_syncFolder, record->getFullPath())))
            _db->clearProblem(record->getId(), SyncProblem::Receive);
        else
            retryLater(record, "the conflict copy could not be made; will retry");
    }
    for (const std::string& folder : _foldersToSync)
        _fs.syncFolder(folder);
    _foldersToSync.clear();
    int count = 0;
    if (!_db->saveDataStore(store, count))
        syncLog().error("FS The retried changes could not be saved; they are applied again next time");
    noteProblems(again);
    // What went through no longer holds back local changes of it.
    loadWaitingReceive();
    if (_changed > 0 || _conflicts > 0)
    {
        std::string message;
        if (_changed > 0)
            message += std::to_string(_changed) + " changed ";
        if (_conflicts > 0)
            message += std::to_string(_conflicts) + " conflicts ";
        post(message);
    }
}

} // namespace Nobrel::Sync
