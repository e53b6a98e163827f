// Items set aside: a change that cannot be applied, downloaded, read or sent
// is kept out of the cycle, told once, and tried again later, while the rest
// of the sync goes on. Nothing set aside is recorded as done.
#include "engine/SyncProblems.h"

#include "engine/SyncContext.h"

#include "engine/RemotePathGuard.h"
#include "engine/SyncLog.h"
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

#include <algorithm>
#include <ctime>
#include <iterator>
#include <set>
#include <sstream>

namespace Nobrel::Sync {

namespace {

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

} // namespace

// The "peer:version" form must match the one sendHeldBack() builds, since the two are compared as
// plain text. A null record gives an empty stamp, which load() treats as no version to hold back.
std::string SyncProblems::stampOf(const DataSync::DataSyncRecordPtr& record)
{
    return record ? record->getUpdatedPeer() + ":" + std::to_string(record->getUpdatedVersion()) : std::string();
}

std::string SyncProblems::encodeRecord(FSSyncRecord& record)
{
    const Data::RawDataPtr bytes = record.toRawData();
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // Line length 0 keeps the whole record on one line of text; the encoder would break it into
    // lines by default.
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(bytes->getRawData()),
                  static_cast<std::streamsize>(bytes->getTotalBytes()));
    // Closing writes the last group and its padding, so it has to come before the text is taken;
    // without it the final one or two bytes could be missing.
    encoder.close();
    return out.str();
}

std::shared_ptr<FSSyncRecord> SyncProblems::decodeRecord(const std::string& text)
{
    try
    {
        std::istringstream in(text);
        Poco::Base64Decoder decoder(in);
        // The iterators read the decoder's buffer directly, so zero and whitespace bytes are kept,
        // and a format error reaches the handlers below instead of just ending the stream. The
        // extra parentheses stop the line from being read as a function declaration.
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

std::int64_t SyncProblems::nextRetryAfter(int attempts)
{
    // The first failure may be a passing one (a cut connection): the next
    // cycle tries again; after that the delay doubles up to its cap.
    if (attempts <= 1)
        return now();
    const Timing timing = Timing::current();
    // At least one second, because doubling zero would never grow. With a base of 60 and a cap of
    // 3600, attempt 2 waits 60 seconds, attempt 3 waits 120 and attempt 4 waits 240; attempt 8
    // reaches 3840 and is cut to 3600. The loop ends once the cap is reached, so a large attempt
    // count cannot overflow the delay.
    std::int64_t delay = std::max(1, timing.problemRetrySec);
    for (int i = 2; i < attempts && delay < timing.problemRetryMaxSec; ++i)
        delay *= 2;
    return now() + std::min<std::int64_t>(delay, std::max(1, timing.problemRetryMaxSec));
}

SyncProblems::SyncProblems(SyncContext& context) : _context(context) {}

void SyncProblems::loadWaitingReceive()
{
    // Just the two receive collections are read anew; what load() found about sends stays as it
    // was for the cycle.
    _waitingReceive.clear();
    _waitingReceivePaths.clear();
    std::vector<SyncProblem> problems;
    if (!_context.db || !_context.db->getProblems(problems, SyncProblem::Receive))
        return;
    for (const SyncProblem& problem : problems)
    {
        _waitingReceive.insert(problem.id);
        _waitingReceivePaths.push_back(problem.fullPath);
    }
}

void SyncProblems::load()
{
    _waitingReceive.clear();
    _waitingReceivePaths.clear();
    _sendNotDue.clear();
    _knownSendProblems.clear();
    std::vector<SyncProblem> problems;
    if (!_context.db || !_context.db->getProblems(problems))
        return;
    // One moment is used for the whole list, so all rows are judged due or not due by the same
    // clock reading.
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
            // Kept whether due or not, because clearSettledSend() goes through this set to find
            // the rows it may remove.
            _knownSendProblems.insert(problem.id);
            // A row whose retry time is now or past is left out, which lets its record be sent in
            // this cycle. A row without a stamp names no version, so it cannot hold one back
            // either.
            if (problem.nextRetry > time && !problem.previousStamp.empty())
                _sendNotDue[problem.id] = problem.previousStamp;
        }
    }
}

bool SyncProblems::standsInAWaitingFolder(DataSync::DataSyncRecord& record) const
{
    FSSyncRecord* file = dynamic_cast<FSSyncRecord*>(&record);
    if (!file || file->isDeleted() || file->getType() != 1)
        return false;
    // The closing separator limits the match to paths below the file: for docs\a, a waiting
    // docs\a\b.txt matches, while docs\ab.txt and docs\a itself do not. The comparison is
    // case-sensitive.
    const std::string prefix = file->getFullPath() + "\\";
    return std::any_of(_waitingReceivePaths.begin(), _waitingReceivePaths.end(),
                       [&](const std::string& path) { return path.compare(0, prefix.size(), prefix) == 0; });
}

bool SyncProblems::sendHeldBack(DataSync::DataSyncRecord& record) const
{
    // These two reasons hold the record back whatever its stamp, so even a newer local edit waits.
    if (_waitingReceive.count(record.getId()) > 0 || standsInAWaitingFolder(record))
        return true;
    // A newer local change goes at once: it may be what mends the failed one.
    const auto failed = _sendNotDue.find(record.getId());
    // If version "A:7" failed and an edit makes it "A:8", the texts differ and the record goes out
    // without waiting for the retry time.
    return failed != _sendNotDue.end() &&
           failed->second == record.getUpdatedPeer() + ":" + std::to_string(record.getUpdatedVersion());
}

void SyncProblems::note(std::vector<SyncProblem> problems)
{
    if (!_context.db || problems.empty())
        return;
    std::vector<SyncProblem> known;
    // Read before anything is recorded below, so the attempts found here are those before the
    // present failure.
    _context.db->getProblems(known);
    std::vector<FSActivity> entries;
    for (SyncProblem& problem : problems)
    {
        const auto before = std::find_if(known.begin(), known.end(), [&](const SyncProblem& k) {
            return k.id == problem.id && k.kind == problem.kind;
        });
        // An item not known yet counts as attempt 1 and is due at once; one stored with 2 attempts
        // gets the delay of the third. The kind is part of the match, so a receive problem does
        // not lengthen the delay of a send problem of the same record.
        problem.nextRetry = nextRetryAfter(before == known.end() ? 1 : before->attempts + 1);
        bool isNew = false;
        // An item that could not be stored is neither logged nor announced.
        if (!_context.db->recordProblem(problem, isNew))
            continue;
        syncLog().warning("FS Set aside " + Util::printable(problem.fullPath) + ": " + problem.reason);
        // A repeated failure reaches the log each time, but only a new item adds an activity entry
        // and counts in the message.
        if (isNew)
        {
            const std::string shown = Util::printable(problem.fullPath);
            entries.emplace_back(2, FSActivity::TYPE_ERROR, shown + ": " + problem.reason, shown,
                                 _context.friendlyName);
        }
    }
    if (entries.empty())
        return;
    _context.db->addActivities(entries);
    _context.report.post(std::to_string(entries.size()) + (entries.size() == 1 ? " item" : " items") +
                         " could not be synced and " + (entries.size() == 1 ? "is" : "are") +
                         " set aside; everything else goes on. " + (entries.size() == 1 ? "It is" : "They are") +
                         " tried again later: see Recent Activity (or nobrelsync-cli status --problems).");
}

void SyncProblems::clearSettledSend(const std::vector<DataSync::DataSyncRecordPtr>& sendList)
{
    if (!_context.db || _knownSendProblems.empty())
        return;
    // Relies on load() having filled _knownSendProblems; a known problem whose record is absent
    // from sendList counts as settled.
    std::set<Poco::UUID> pending;
    for (const auto& record : sendList)
        pending.insert(record->getId());
    for (auto it = _knownSendProblems.begin(); it != _knownSendProblems.end();)
    {
        if (pending.count(*it) > 0)
        {
            ++it;
            continue;
        }
        _context.db->clearProblem(*it, SyncProblem::Send);
        // The stamp goes before the set entry because *it is no longer valid once that entry is
        // erased; the erase then yields the next position.
        _sendNotDue.erase(*it);
        it = _knownSendProblems.erase(it);
    }
}

void SyncProblems::noteSend(const std::vector<DataSync::DataSyncRecordPtr>& sendList,
                            const std::map<Poco::UUID, std::string>& sendAside,
                            const std::map<Poco::UUID, std::string>& newStamps)
{
    std::vector<SyncProblem> problems;
    std::vector<SyncProblem> known;
    // The stored rows are needed only to keep the retry times of items not yet due. load() fills
    // _sendNotDue only when there is a database.
    if (!_sendNotDue.empty())
        _context.db->getProblems(known, SyncProblem::Send);
    for (const auto& base : sendList)
    {
        const auto aside = sendAside.find(base->getId());
        if (aside == sendAside.end())
            continue;
        const auto stamped = newStamps.find(base->getId());
        // The stamp given during this send wins over the one in the list. If "A:7" was stamped
        // anew as "A:9", keeping "A:7" would make the next cycle take the same content for a newer
        // change and send it early.
        const std::string stamp = stamped == newStamps.end() ? stampOf(base) : stamped->second;
        std::string reason = aside->second;
        // A reason given by the send is kept as it is. An empty one is worked out here, with the
        // record's own waiting server change tried before the folder conflict.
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
                // The retry time is passed back unchanged, so waiting through a cycle does not
                // push it further away.
                if (row.id == base->getId())
                    _context.db->deferProblem(row.id, SyncProblem::Send, row.nextRetry, stamp);
            }
            continue;
        }
        const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
        // With no reason found, or a record that is not a file record, there is nothing to store.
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
    note(problems);
}

} // namespace Nobrel::Sync
